/*
 * Draws the welcome page with QPainter in fixed design coordinates, picking its content by page
 * number and its size by the scale; the setters store these and ask for a repaint. The constructor
 * hands the blurring of the card's shadow to a pool thread. The first paint takes that result,
 * waiting if it is not finished, and keeps it for later paints. When a paint needs another pixel
 * ratio, the shadow is rendered again on the painting thread.
 */
#include "TalvoInstaller/WelcomeView.hpp"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPromise>
#include <QThreadPool>
#include <array>
#include <memory>
#include <stdexcept>

namespace TalvoInstaller {
namespace {

struct PageTexts {
  const char* headline;
  const char* subtitle;
  const char* cardTitle;
};

// Indexed by page_. An entry missing after a rise of pageCount would still compile and leave null
// texts, so change both together. A "\n" in a headline is a forced line break.
constexpr std::array<PageTexts, WelcomeView::pageCount> pageTexts{{
    {"Stay in the conversation.", "Capture your meetings with Talvo.", "Meeting transcript"},
    {"From conversation\nto clarity.", "Turn meeting transcripts into AI summaries.", "AI summary"},
    {"Find the moments\nthat matter.", "Review your transcripts, all in one place.",
     "Search your meetings"},
}};

// Both the card and its shadow are built from this frame, so they keep matching when it changes.
// It ends at x 730 and y 322, which the rows inside must respect.
const QRectF cardFrame(420, 76, 310, 246);
constexpr qreal cardRadius = 18;
constexpr qreal cardShadowBlur = 24;
// The shadow falls 5 points below the card.
constexpr QPointF cardShadowOffset(0, 5);

QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

QColor calibratedWhite(qreal white) {
  return QColor::fromRgbF(static_cast<float>(white), static_cast<float>(white),
                          static_cast<float>(white), 1.0f);
}

// Called on a pool thread by the constructor and on the painting thread by cardShadow(), so it
// works from its arguments and constants and must not touch the widget.
SoftShadow makeCardShadow(const QColor& color, qreal devicePixelRatio) {
  QPainterPath card;
  card.addRoundedRect(cardFrame, cardRadius, cardRadius);
  return SoftShadow::make(card, color, cardShadowBlur, devicePixelRatio);
}

QFont systemFont(int pixelSize, QFont::Weight weight) {
  QFont font = QApplication::font();
  // Sizes are in device-independent pixels, the unit of every frame on the page.
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

// AlignAbsolute keeps the text at the left even under a right-to-left layout. Lines wrap at words
// within the frame's width.
void drawText(QPainter& painter, const QRectF& frame, const QString& text, const QFont& font,
              const QColor& color) {
  painter.setFont(font);
  painter.setPen(color);
  painter.drawText(frame, Qt::AlignLeft | Qt::AlignTop | Qt::AlignAbsolute | Qt::TextWordWrap,
                   text);
}

void fillRoundedRect(QPainter& painter, const QRectF& frame, qreal radius, const QColor& color) {
  QPainterPath path;
  path.addRoundedRect(frame, radius, radius);
  painter.fillPath(path, color);
}

}  // namespace

WelcomeView::WelcomeView(QWidget* parent) : WelcomeView(QRect(), parent) {}

WelcomeView::WelcomeView(const QRect& frame, QWidget* parent)
    : QWidget(parent), purple_(QColor::fromRgbF(0.43f, 0.3f, 0.91f, 1.0f)) {
  setGeometry(frame);
  // The page is English and laid out left to right whatever the installer's language.
  setLayoutDirection(Qt::LeftToRight);

  // QPromise can only be moved, while a std::function needs a callable that can be copied, hence
  // the shared pointer. The task captures no `this`, so it may finish after the widget is gone.
  auto promise = std::make_shared<QPromise<SoftShadow>>();
  pendingShadow_ = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start(
      [promise, color = withAlpha(purple_, 0.12), ratio = devicePixelRatioF()] {
        promise->addResult(makeCardShadow(color, ratio));
        promise->finish();
      });
}

void WelcomeView::setPage(int page) {
  // The check comes before the assignment, so a refused page leaves the current one in place.
  if (page < 0 || page >= pageCount) {
    throw std::out_of_range("Welcome page " + std::to_string(page) + " does not exist");
  }
  page_ = page;
  update();
}

// The scale must be above zero, because paintEvent divides the view's size by it.
void WelcomeView::setScale(qreal scale) {
  if (scale != scale_) {
    scale_ = scale;
    update();
  }
}

const SoftShadow& WelcomeView::cardShadow(qreal devicePixelRatio) {
  // result() blocks until the pool's task is done. Clearing the future afterwards makes it
  // invalid, so this branch runs once.
  if (!cardShadow_ && pendingShadow_.isValid()) {
    cardShadow_ = pendingShadow_.result();
    pendingShadow_ = {};
  }
  // The constructor's shadow ignores the page's scale: on a screen of ratio 2 with scale 0.75 the
  // paint asks for 1.5, so an image made for 2 is replaced. One shadow is kept, and the returned
  // reference refers to it.
  if (!cardShadow_ || cardShadow_->image.devicePixelRatio() != devicePixelRatio) {
    cardShadow_ = makeCardShadow(withAlpha(purple_, 0.12), devicePixelRatio);
  }
  return *cardShadow_;
}

void WelcomeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const PageTexts& texts = pageTexts[static_cast<std::size_t>(page_)];

  // The page's own coordinates from here on; scaled, the background still fills the view.
  painter.scale(scale_, scale_);
  // Dividing by the scale undoes the painter's: a view 390 wide at scale 0.5 gets bounds 780 wide,
  // which cover it exactly.
  const QRectF bounds(QPointF(0, 0), QSizeF(size()) / scale_);
  QLinearGradient background(bounds.topLeft(), bounds.bottomLeft());
  background.setColorAt(0, QColor::fromRgbF(0.94f, 0.92f, 1.0f, 1.0f));
  background.setColorAt(1, Qt::white);
  painter.fillRect(bounds, background);

  drawText(painter, QRectF(40, 34, 200, 42), QStringLiteral("talvo"), systemFont(30, QFont::Bold),
           purple_);
  drawText(painter, QRectF(40, 118, 350, 110), QString::fromUtf8(texts.headline),
           systemFont(32, QFont::Bold), calibratedWhite(0.16));
  drawText(painter, QRectF(40, 244, 320, 65), QString::fromUtf8(texts.subtitle),
           systemFont(17, QFont::Normal), calibratedWhite(1.0 / 3.0));

  // The shadow belongs to the card alone: it is painted beneath it and nothing else casts one.
  // Rendered for the pixels it covers: the screen's ratio times the page's scale.
  const SoftShadow& shadow = cardShadow(painter.device()->devicePixelRatioF() * scale_);
  painter.drawImage(shadow.origin + cardShadowOffset, shadow.image);
  fillRoundedRect(painter, cardFrame, cardRadius, Qt::white);

  drawText(painter, QRectF(442, 101, 270, 25), QString::fromUtf8(texts.cardTitle),
           systemFont(16, QFont::DemiBold), purple_);

  if (page_ == 0) {
    const QColor barColor = withAlpha(purple_, 0.65);
    for (int i = 0; i < 32; ++i) {
      // Heights run from 8 to 45 in a fixed, uneven pattern: the first four are 8, 25, 42 and 21.
      // Each bar is centred on y 160.
      const qreal height = 8 + (17 * i) % 38;
      fillRoundedRect(painter, QRectF(444 + 8 * i, 160 - height / 2, 4, height), 2, barColor);
    }
  }

  // Page 0 starts its rows lower to leave room for the bars. They begin at 204, 243 and 282, and
  // the last badge ends at 304, inside the card.
  const qreal firstRowTop = page_ == 0 ? 204 : 154;
  constexpr std::array<qreal, 3> firstLineWidths{204, 179, 154};
  constexpr std::array<qreal, 3> secondLineWidths{159, 139, 119};
  const QFont badgeFont = systemFont(12, QFont::Normal);
  for (int row = 1; row <= 3; ++row) {
    const auto index = static_cast<std::size_t>(row - 1);
    const qreal y = firstRowTop + 39 * (row - 1);
    fillRoundedRect(painter, QRectF(442, y, 22, 22), 7, withAlpha(purple_, 0.12));
    const QString badge = page_ == 1 ? QStringLiteral("\u2713") : QString::number(row);
    drawText(painter, QRectF(448, y + 2, 16, 18), badge, badgeFont, purple_);
    fillRoundedRect(painter, QRectF(476, y + 3, firstLineWidths[index], 6), 3,
                    calibratedWhite(0.89));
    fillRoundedRect(painter, QRectF(476, y + 15, secondLineWidths[index], 5), 2,
                    calibratedWhite(0.94));
  }
}

}  // namespace TalvoInstaller
