#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>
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

  // Shows the window (centred on its screen the first time), raises it and gives it focus.
  void present();
  // true: the error presentation (status line of two lines, Retry shown, enabled and given the
  // keyboard focus, bar and percentage hidden, the bar's pulse removed); false: the progress
  // presentation. Never changes the status line's text.
  void setErrorPresentation(bool error);

  VideoIntroView* welcome() { return &welcome_; }
  StatusLabel* label() { return &label_; }
  DownloadProgressView* bar() { return &bar_; }
  PercentageLabel* percentage() { return &percentage_; }
  QPushButton* action() { return &action_; }

  // Asked when the user closes the window: true lets it close, false keeps it open. Without a
  // handler the window closes.
  void setCloseRequestHandler(std::function<bool()> handler);

 signals:
  // The Retry button was clicked or Return was pressed while it is shown and enabled.
  void retryRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString retryTitle_;
  bool centred_ = false;
  std::function<bool()> closeRequestHandler_;
  // Declared in stacking order: each control lies above the ones before it.
  VideoIntroView welcome_;
  InstallerFooterBlend footer_;
  StatusLabel label_;
  DownloadProgressView bar_;
  PercentageLabel percentage_;
  QPushButton action_;
};

}  // namespace TalvoInstaller
