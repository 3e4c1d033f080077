#pragma once

#include <QRect>
#include <QString>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

class QAbstractAnimation;
class QGraphicsOpacityEffect;

namespace TalvoInstaller {

// The installer window's thin rounded progress bar. It shows (doubleValue - minValue) as a
// fraction of the range, or a full bar while the length of the work is unknown, and pulses
// while it is indeterminate and animating. It presents itself to accessibility as a progress bar
// that offers no actions.
class DownloadProgressView : public QWidget {
  Q_OBJECT

 public:
  // The key of the pulse in the view's animations; removing it stops the pulse.
  static constexpr const char* activityKey = "activity";

  explicit DownloadProgressView(QWidget* parent = nullptr);
  explicit DownloadProgressView(const QRect& frame, QWidget* parent = nullptr);
  ~DownloadProgressView() override;

  double minValue() const { return minValue_; }
  // Takes effect at the next redraw; does not ask for one.
  void setMinValue(double value);
  double maxValue() const { return maxValue_; }
  // Takes effect at the next redraw; does not ask for one.
  void setMaxValue(double value);
  double doubleValue() const { return doubleValue_; }
  // Redraws.
  void setDoubleValue(double value);
  bool isIndeterminate() const { return isIndeterminate_; }
  // Redraws.
  void setIndeterminate(bool indeterminate);

  // The bar's value for assistive technologies: nothing while indeterminate, else the current
  // value.
  std::optional<double> accessibilityValue() const;

  // Starts the pulse (opacity 1 to 0.45 and back, 0.8 s each way, forever) under activityKey,
  // replacing a running one, if the bar is indeterminate; does nothing otherwise. The sender
  // is ignored.
  void startAnimation(QObject* sender = nullptr);
  // The running animation under `key`, or null.
  QAbstractAnimation* animation(const QString& key) const;
  // Stops and discards the animation under `key` (if any); the bar returns to full opacity.
  void removeAnimation(const QString& key);
  // The opacity that the pulse animates (1 when no pulse runs).
  double opacity() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double minValue_ = 0;
  double maxValue_ = 100;
  double doubleValue_ = 0;
  bool isIndeterminate_ = false;
  // Owned by the widget once installed as its graphics effect; a widget holds only one.
  QGraphicsOpacityEffect* opacityEffect_ = nullptr;
  std::map<QString, std::unique_ptr<QAbstractAnimation>> animations_;
};

// A white strip that fades the bottom of the intro area into the window's white footer: opaque
// at its bottom edge, transparent at its top. Mouse events pass through it to the views beneath.
class InstallerFooterBlend : public QWidget {
  Q_OBJECT

 public:
  explicit InstallerFooterBlend(const QRect& frame, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace TalvoInstaller
