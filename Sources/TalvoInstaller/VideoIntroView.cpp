#include "TalvoInstaller/VideoIntroView.hpp"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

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
    : QWidget(parent), fallback_(this), video_(this) {
  setGeometry(frame);
  fallback_.setGeometry(rect());
  video_.setGeometry(rect());
  video_.setAspectRatioMode(Qt::KeepAspectRatio);
  video_.hide();
  fallback_.raise();

  if (resourcesDirectory.isEmpty()) {
    return;
  }
  const QString file =
      QDir(resourcesDirectory).filePath(videoName(preferredLanguages) + QStringLiteral(".mp4"));
  if (!QFileInfo(file).isFile()) {
    return;
  }

  // No audio output is attached: the intro plays muted.
  player_.emplace();
  player_->setVideoOutput(&video_);
  player_->setLoops(QMediaPlayer::Infinite);

  // Frames arrive on the decoder's thread; readiness is applied on this view's thread, and a
  // report queued for a view that is gone is dropped with the view's connections.
  connect(
      video_.videoSink(), &QVideoSink::videoFrameChanged, this,
      [this](const QVideoFrame& frame) { setVideoReady(frame.isValid()); }, Qt::QueuedConnection);
  // A missing or broken file reports an error while the player still claims to be playing.
  connect(&*player_, &QMediaPlayer::errorOccurred, this, [this] { setVideoReady(false); });
  connect(&*player_, &QMediaPlayer::mediaStatusChanged, this,
          [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::NoMedia || status == QMediaPlayer::InvalidMedia) {
              setVideoReady(false);
            }
          });

  player_->setSource(QUrl::fromLocalFile(file));
  player_->play();
}

VideoIntroView::~VideoIntroView() = default;

void VideoIntroView::setVideoReady(bool ready) {
  if (ready == videoReady_) {
    return;
  }
  videoReady_ = ready;
  video_.setVisible(ready);
  fallback_.setVisible(!ready);
  emit videoReadinessChanged(ready);
}

void VideoIntroView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fallback_.setGeometry(rect());
  video_.setGeometry(rect());
}

}  // namespace TalvoInstaller
