#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QWindow>
#include <functional>

#include "TalvoInstaller/DownloadProgressView.hpp"
#include "TalvoInstaller/PercentageLabel.hpp"
#include "TalvoInstaller/StatusLabel.hpp"
#include "TalvoInstaller/VideoIntroView.hpp"

namespace TalvoInstaller {

// The installer's one window: 780 by 570, white and light whatever the desktop theme, not
// resizable. The intro area fills the upper 480 pixels and fades into a white strip that holds
// the status line and either the progress bar with its percentage or the Retry button.
// It only arranges its controls; what they say is up to its owner.
//
// It never reaches past its screen's free area: where the design size does not fit there (a
// small screen, or a large scale factor), the whole window is scaled down, every frame and font
// in proportion, and placed inside the area; it fits itself again when that area changes or the
// window moves to another screen.
class InstallerWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int contentWidth = 780;
  static constexpr int contentHeight = 570;

  // `retryTitle` is the Retry button's title; `rightToLeft` lays the status line out for a
  // right-to-left language; `preferredLanguages` choose the intro video, which is looked up in
  // `resourcesDirectory` (empty: no video). The window starts with the progress frames and is
  // not shown until present() is called.
  InstallerWindow(const QString& retryTitle, bool rightToLeft,
                  const QStringList& preferredLanguages, const QString& resourcesDirectory,
                  QWidget* parent = nullptr);
  ~InstallerWindow() override;

  // Shows the window (fitted to its screen and centred there the first time), raises it and
  // gives it focus.
  void present();
  // Scales the window to fit `available` (in screen coordinates, with the window system's
  // frame around it) and centres it there. present() does this for the screen's free area.
  void fitInto(const QRect& available);
  // 1 at the design size; below 1 while the window is scaled down to fit its screen.
  qreal scale() const { return scale_; }
  // true: the error presentation (status line of two lines, Retry shown, enabled and given the
  // keyboard focus, bar and percentage hidden, the bar's pulse removed); false: the progress
  // presentation, where the keyboard focus rests on the window itself, never on the hidden
  // Retry. Never changes the status line's text. The intro video is held while an error
  // is shown (and while the window is hidden or minimised), and plays on from there otherwise.
  void setErrorPresentation(bool error);

  VideoIntroView* welcome() { return &welcome_; }
  StatusLabel* label() { return &label_; }
  DownloadProgressView* bar() { return &bar_; }
  PercentageLabel* percentage() { return &percentage_; }
  QPushButton* action() { return &action_; }

  // Asked when the user closes the window (its close button, Escape, or the platform's close or
  // quit keys): true lets it close, false keeps it open. Without a handler the window closes.
  void setCloseRequestHandler(std::function<bool()> handler);

 signals:
  // The Retry button was clicked, or Return or Enter pressed, while it is shown and enabled.
  void retryRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QString retryTitle_;
  bool centred_ = false;
  bool error_ = false;
  qreal scale_ = 1;
  // The frame that the last fit allowed for: the window system tells it only once the window
  // is on screen, and a different one means fitting again.
  QMargins fittedFrame_;
  QPointer<QWindow> watchedWindow_;
  QPointer<QScreen> watchedScreen_;
  std::function<bool()> closeRequestHandler_;
  // Declared in stacking order: each control lies above the ones before it.
  VideoIntroView welcome_;
  InstallerFooterBlend footer_;
  StatusLabel label_;
  DownloadProgressView bar_;
  PercentageLabel percentage_;
  QPushButton action_;
  // Escape and the platform's close and quit keys; Enter, on the keypad too.
  QShortcut closeKeys_;
  QShortcut enterKeys_;

  void bindKeys();
  void fitToScreen();
  void refitToScreen();
  void watchWindowHandle();
  void updateIntroPlayback();
  void applyScale(qreal scale);
  void layOutStatusLine();
};

}  // namespace TalvoInstaller
