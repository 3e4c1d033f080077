#pragma once

#include <QFutureWatcher>
#include <QMediaPlayer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVideoWidget>
#include <QWidget>
#include <optional>

#include "TalvoInstaller/WelcomeView.hpp"

namespace TalvoInstaller {

// The intro area of the installer window: a muted intro video in the user's language, looping
// while its window lets it (not behind an error, nor while the window is hidden), with the drawn
// welcome page in front until the video shows a frame and whenever it cannot. Without a video file,
// or where the system cannot play it, the welcome page stays for good and no player exists.
//
// Making a player starts the media framework, which can take hundreds of milliseconds: the view
// first shows the welcome page and makes its player only once the page has been painted and a
// background look at the media framework (introVideoPlayability()) has said it can play.
class VideoIntroView : public QWidget {
  Q_OBJECT

 public:
  // The video name for the user's preferred languages: "intro-ja" when the first one is
  // Japanese (its first "-" or "_" separated piece is "ja" in any case), else "intro-en".
  // Only the first language counts; an empty list means English.
  static QString videoName(const QStringList& preferredLanguages);

  // Will play <resourcesDirectory>/<videoName>.mp4 if that file exists. An empty directory
  // means there are no resources.
  VideoIntroView(const QRect& frame, const QStringList& preferredLanguages,
                 const QString& resourcesDirectory, QWidget* parent = nullptr);
  ~VideoIntroView() override;

  WelcomeView* fallback() { return &fallback_; }
  // The scale of the window it lies in, below 1 while that is scaled down to fit its screen:
  // the welcome page is drawn at it (the video always fits the view).
  void setContentScale(qreal scale) { fallback_.setScale(scale); }
  // The video's surface and its muted, looping player, or null while there is none: before
  // the player is made, and for good without a playable video.
  QVideoWidget* videoWidget() { return video_ ? &*video_ : nullptr; }
  QMediaPlayer* player() { return player_ ? &*player_ : nullptr; }
  // Whether the view knows if it plays: the player has been made, or will never be.
  bool isPlaybackDecided() const { return decided_; }
  // Whether the video has a frame to show (and is shown instead of the welcome page).
  bool isVideoReady() const { return videoReady_; }

  // Whether the video may play: it loops while it may, and holds its frame where it is while
  // not (no decoding then, so no work for the processor). It may from the start.
  bool isPlaybackAllowed() const { return playbackAllowed_; }
  void setPlaybackAllowed(bool allowed);

 signals:
  // Sent once: with true right after the player was made and started, with false when there
  // will be no player.
  void playbackDecided(bool playing);
  void videoReadinessChanged(bool ready);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString file_;  // the video to play; empty when there is none
  bool welcomePainted_ = false;
  bool decided_ = false;
  bool videoReady_ = false;
  bool playbackAllowed_ = true;
  std::optional<bool> playable_;  // the media framework's answer, once it has come
  QFutureWatcher<bool> playability_;
  // Declared in this order so that the player goes first, while its output still exists.
  WelcomeView fallback_;
  std::optional<QVideoWidget> video_;
  std::optional<QMediaPlayer> player_;

  void decide();
  void startPlayer();
  void setVideoReady(bool ready);
};

}  // namespace TalvoInstaller
