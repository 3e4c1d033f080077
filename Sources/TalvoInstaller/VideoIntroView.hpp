#pragma once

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
// without end, with the drawn welcome page in front until the video shows a frame and whenever it
// cannot. Without a video file the welcome page stays for good and no player exists.
class VideoIntroView : public QWidget {
  Q_OBJECT

 public:
  // The video name for the user's preferred languages: "intro-ja" when the first one is
  // Japanese (its first "-" or "_" separated piece is "ja" in any case), else "intro-en".
  // Only the first language counts; an empty list means English.
  static QString videoName(const QStringList& preferredLanguages);

  // Plays <resourcesDirectory>/<videoName>.mp4 if that file exists. An empty directory means
  // there are no resources.
  VideoIntroView(const QRect& frame, const QStringList& preferredLanguages,
                 const QString& resourcesDirectory, QWidget* parent = nullptr);
  ~VideoIntroView() override;

  WelcomeView* fallback() { return &fallback_; }
  QVideoWidget* videoWidget() { return &video_; }
  // The muted, looping player, or null when there is no video.
  QMediaPlayer* player() { return player_ ? &*player_ : nullptr; }
  // Whether the video has a frame to show (and is shown instead of the welcome page).
  bool isVideoReady() const { return videoReady_; }

 signals:
  void videoReadinessChanged(bool ready);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Declared in this order so that the player goes first, while its output still exists.
  WelcomeView fallback_;
  QVideoWidget video_;
  std::optional<QMediaPlayer> player_;
  bool videoReady_ = false;

  void setVideoReady(bool ready);
};

}  // namespace TalvoInstaller
