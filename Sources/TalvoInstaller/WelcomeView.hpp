#pragma once

#include <QColor>
#include <QFuture>
#include <QRect>
#include <QWidget>
#include <optional>

#include "TalvoInstaller/SoftShadow.hpp"

namespace TalvoInstaller {

// The drawn welcome page of the intro area: a wordmark, a headline, a subtitle and a stylised
// transcript card, laid out for 780 by 480 (nothing scales with the size, only with the scale
// of a window scaled down to fit its screen). Shown while the intro video is not ready, and for
// good when there is none. Its texts are English on every page.
class WelcomeView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int pageCount = 3;

  explicit WelcomeView(QWidget* parent = nullptr);
  explicit WelcomeView(const QRect& frame, QWidget* parent = nullptr);

  // Which page is drawn, 0 to pageCount - 1; the installer shows page 0.
  int page() const { return page_; }
  // Throws std::out_of_range for a page that does not exist.
  void setPage(int page);

  // The page is drawn at `scale` times its design size (1 unless its window is scaled down).
  qreal scale() const { return scale_; }
  void setScale(qreal scale);

  // The accent colour of the wordmark, the card title, the waveform and the badges.
  QColor purple() const { return purple_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int page_ = 0;
  qreal scale_ = 1;
  QColor purple_;
  std::optional<SoftShadow> cardShadow_;  // rendered once per device pixel ratio
  // The card's shadow for the screen's pixel ratio, blurred on a thread of Qt's pool from the
  // moment the page is made, so that the first paint (of the window, too) does not wait for it.
  QFuture<SoftShadow> pendingShadow_;

  const SoftShadow& cardShadow(qreal devicePixelRatio);
};

}  // namespace TalvoInstaller
