#include "TalvoInstaller/VideoIntroView.hpp"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include "TalvoInstaller/IntroPlayback.hpp"

namespace TalvoInstaller {

QString VideoIntroView::videoName(const QStringList& preferredLanguages) {
  const QString language =
      preferredLanguages.isEmpty() ? QStringLiteral("en") : preferredLanguages.first();
  static const QRegularExpression separators(QStringLiteral("[-_]"));
  const QStringList pieces = language.split(separators, Qt::SkipEmptyParts);
  if (!pieces.isEmpty() && pieces.first().toLower() == QLatin1String("ja")) {
    return QStringLiteral("intro-ja");
  }
  return QStringLiteral("intro-en");
}

VideoIntroView::VideoIntroView(const QRect& frame, const QStringList& preferredLanguages,
                               const QString& resourcesDirectory, QWidget* parent)
    : QWidget(parent), fallback_(this) {
  setGeometry(frame);
  fallback_.setGeometry(rect());
  fallback_.installEventFilter(this);

  if (!resourcesDirectory.isEmpty()) {
    const QString file =
        QDir(resourcesDirectory).filePath(videoName(preferredLanguages) + QStringLiteral(".mp4"));
    if (QFileInfo(file).isFile()) {
      file_ = file;
    }
  }
  if (file_.isEmpty()) {
    // Nothing to play: the media framework is never started.
    playable_ = false;
    decide();
    return;
  }
  connect(&playability_, &QFutureWatcherBase::finished, this, [this] {
    playable_ = playability_.result();
    decide();
  });
  playability_.setFuture(introVideoPlayability());
}

VideoIntroView::~VideoIntroView() = default;

// The welcome page's first paint lets the player be made: the window is on screen by then.
bool VideoIntroView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &fallback_ && event->type() == QEvent::Paint && !welcomePainted_) {
    welcomePainted_ = true;
    // After the paint has reached the screen, in a turn of the event loop of its own.
    QTimer::singleShot(0, this, &VideoIntroView::decide);
  }
  return QWidget::eventFilter(watched, event);
}

void VideoIntroView::decide() {
  if (decided_ || video_ || !playable_) {
    return;
  }
  if (!*playable_) {
    decided_ = true;
    emit playbackDecided(false);
    return;
  }
  if (!welcomePainted_) {
    return;
  }
  // The video's surface starts Qt Multimedia, the player builds its pipeline: each is a step
  // of its own on this thread, so that neither holds the window up for long.
  video_.emplace(this);
  video_->setGeometry(rect());
  video_->setAspectRatioMode(Qt::KeepAspectRatio);
  video_->hide();
  fallback_.raise();
  // A timer, not a posted call: posted calls run in the same turn of the event loop.
  QTimer::singleShot(0, this, &VideoIntroView::startPlayer);
}

void VideoIntroView::startPlayer() {
  // No audio output is attached: the intro plays muted.
  player_.emplace();
  player_->setVideoOutput(&*video_);
  player_->setLoops(QMediaPlayer::Infinite);

  // Frames arrive on the decoder's thread; readiness is applied on this view's thread, and a
  // report queued for a view that is gone is dropped with the view's connections.
  connect(
      video_->videoSink(), &QVideoSink::videoFrameChanged, this,
      [this](const QVideoFrame& frame) { setVideoReady(frame.isValid()); }, Qt::QueuedConnection);
  // A missing or broken file reports an error while the player still claims to be playing.
  connect(&*player_, &QMediaPlayer::errorOccurred, this, [this] { setVideoReady(false); });
  connect(&*player_, &QMediaPlayer::mediaStatusChanged, this,
          [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::InvalidMedia) {
              setVideoReady(false);
            }
          });

  player_->setSource(QUrl::fromLocalFile(file_));
  if (playbackAllowed_) {
    player_->play();
  } else {
    // Made while held: its first frame is shown, and it plays once it may.
    player_->pause();
  }
  decided_ = true;
  emit playbackDecided(true);
}

void VideoIntroView::setPlaybackAllowed(bool allowed) {
  if (allowed == playbackAllowed_) {
    return;
  }
  playbackAllowed_ = allowed;
  if (!player_) {
    return;  // the player, once made, starts as this says
  }
  if (allowed) {
    player_->play();
  } else {
    player_->pause();
  }
}

void VideoIntroView::setVideoReady(bool ready) {
  if (ready == videoReady_) {
    return;
  }
  videoReady_ = ready;
  video_->setVisible(ready);
  fallback_.setVisible(!ready);
  emit videoReadinessChanged(ready);
}

void VideoIntroView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fallback_.setGeometry(rect());
  if (video_) {
    video_->setGeometry(rect());
  }
}

}  // namespace TalvoInstaller
