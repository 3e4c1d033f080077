#include "TalvoInstaller/DownloadProgressView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <cmath>
#include <mutex>

namespace TalvoInstaller {
namespace {

const QColor trackColor = QColor::fromRgbF(0.9f, 0.93f, 0.96f, 1.0f);
const QColor fillColor = QColor::fromRgbF(0.04f, 0.48f, 1.0f, 1.0f);
constexpr qreal cornerRadius = 4;
constexpr qreal pulseLowOpacity = 0.45;
constexpr int pulseHalfPeriodMilliseconds = 800;

// The part of the bar to fill, or nothing when only the track shows. A span below 1 is not
// used as a divisor, so tiny ranges are read as fractions already.
std::optional<double> filledFraction(double minValue, double maxValue, double value,
                                     bool indeterminate) {
  if (indeterminate) {
    return 1.0;
  }
  double fraction = value - minValue;
  const double span = maxValue - minValue;
  if (span >= 1) {
    fraction /= span;
  }
  if (std::isnan(fraction) || fraction < 0) {
    return std::nullopt;
  }
  if (fraction >= 1) {
    return 1.0;
  }
  if (fraction == 0) {
    return std::nullopt;
  }
  return fraction;
}

// Reads the bar to assistive technologies as a progress bar named by its owner (a localized
// "Download progress"). It has no value interface: Qt's bridge to AT-SPI offers Increase and
// Decrease on anything that has one, and nobody can move a download's progress. The value is
// its text, and the percentage beside the bar is what is announced.
class DownloadProgressAccessible : public QAccessibleWidget {
 public:
  explicit DownloadProgressAccessible(DownloadProgressView* view)
      : QAccessibleWidget(view, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? nullptr : QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) {
      const auto value = static_cast<DownloadProgressView*>(widget())->accessibilityValue();
      return value ? QString::number(*value) : QString();
    }
    return QAccessibleWidget::text(kind);
  }
};

QAccessibleInterface* accessibleForProgressView(const QString&, QObject* object) {
  if (auto* view = qobject_cast<DownloadProgressView*>(object)) {
    // Qt's accessibility cache takes ownership of the interface.
    return new DownloadProgressAccessible(view);
  }
  return nullptr;
}

void registerAccessibility() {
  static std::once_flag registered;
  std::call_once(registered, [] { QAccessible::installFactory(accessibleForProgressView); });
}

}  // namespace

DownloadProgressView::DownloadProgressView(QWidget* parent)
    : DownloadProgressView(QRect(), parent) {}

DownloadProgressView::DownloadProgressView(const QRect& frame, QWidget* parent) : QWidget(parent) {
  registerAccessibility();
  setGeometry(frame);
  // The pulse fades the whole bar; the effect exists from creation so that starting and
  // stopping a pulse never changes how the bar is composed. The widget owns it.
  opacityEffect_ = new QGraphicsOpacityEffect(this);
  opacityEffect_->setOpacity(1);
  setGraphicsEffect(opacityEffect_);
}

// Animations target the opacity effect, which the widget deletes with its children: stop and
// discard them first.
DownloadProgressView::~DownloadProgressView() {
  animations_.clear();
}

void DownloadProgressView::setMinValue(double value) {
  minValue_ = value;
}

void DownloadProgressView::setMaxValue(double value) {
  maxValue_ = value;
}

void DownloadProgressView::setDoubleValue(double value) {
  doubleValue_ = value;
  update();
}

void DownloadProgressView::setIndeterminate(bool indeterminate) {
  isIndeterminate_ = indeterminate;
  update();
}

std::optional<double> DownloadProgressView::accessibilityValue() const {
  if (isIndeterminate_) {
    return std::nullopt;
  }
  return doubleValue_;
}

void DownloadProgressView::startAnimation(QObject*) {
  if (!isIndeterminate_) {
    return;
  }
  auto pulse = std::make_unique<QSequentialAnimationGroup>();
  auto fadeOut = std::make_unique<QPropertyAnimation>(opacityEffect_, "opacity");
  fadeOut->setStartValue(1.0);
  fadeOut->setEndValue(pulseLowOpacity);
  fadeOut->setDuration(pulseHalfPeriodMilliseconds);
  auto fadeIn = std::make_unique<QPropertyAnimation>(opacityEffect_, "opacity");
  fadeIn->setStartValue(pulseLowOpacity);
  fadeIn->setEndValue(1.0);
  fadeIn->setDuration(pulseHalfPeriodMilliseconds);
  // The group owns the two halves once added.
  pulse->addAnimation(fadeOut.release());
  pulse->addAnimation(fadeIn.release());
  pulse->setLoopCount(-1);
  removeAnimation(activityKey);
  pulse->start();
  animations_[activityKey] = std::move(pulse);
}

QAbstractAnimation* DownloadProgressView::animation(const QString& key) const {
  const auto found = animations_.find(key);
  return found == animations_.end() ? nullptr : found->second.get();
}

void DownloadProgressView::removeAnimation(const QString& key) {
  const auto found = animations_.find(key);
  if (found == animations_.end()) {
    return;
  }
  found->second->stop();
  animations_.erase(found);
  // Like a removed layer animation, the bar shows its own, unanimated opacity again.
  opacityEffect_->setOpacity(1);
}

double DownloadProgressView::opacity() const {
  return opacityEffect_->opacity();
}

void DownloadProgressView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  QPainterPath track;
  track.addRoundedRect(bounds, cornerRadius, cornerRadius);
  painter.fillPath(track, trackColor);

  const auto fraction = filledFraction(minValue_, maxValue_, doubleValue_, isIndeterminate_);
  if (!fraction) {
    return;
  }
  // Clipping to the track gives the fill rounded ends on the left and, when full, the right.
  painter.save();
  painter.setClipPath(track);
  painter.fillRect(QRectF(0, 0, *fraction * bounds.width(), bounds.height()), fillColor);
  painter.restore();
}

InstallerFooterBlend::InstallerFooterBlend(const QRect& frame, QWidget* parent) : QWidget(parent) {
  setGeometry(frame);
  // Hit-testing skips the blend, so clicks reach the intro area beneath it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

void InstallerFooterBlend::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF bounds = rect();
  QLinearGradient gradient(bounds.bottomLeft(), bounds.topLeft());
  gradient.setColorAt(0, QColor(255, 255, 255, 255));
  gradient.setColorAt(1, QColor(255, 255, 255, 0));
  painter.fillRect(bounds, gradient);
}

}  // namespace TalvoInstaller
