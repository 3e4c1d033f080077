#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/VideoIntroView.hpp"
#include "ViewTestSupport.hpp"

using TalvoInstaller::InstallerWindow;
using TalvoInstaller::VideoIntroView;
using namespace ViewTestSupport;

namespace {

// Generous: decoding starts in a few milliseconds on an idle machine.
constexpr int videoTimeoutMilliseconds = 60000;

struct VideoChoice {
  QStringList preferredLanguages;
  const char* expected;
};

TEST(VideoIntroView, ChoosesTheJapaneseVideoOnlyForAJapaneseFirstLanguage) {
  const std::vector<VideoChoice> cases{
      {{"ja-JP"}, "intro-ja"},
      {{"ja_JP"}, "intro-ja"},
      {{"JA"}, "intro-ja"},
      {{"ja"}, "intro-ja"},
      {{"-ja"}, "intro-ja"},
      {{"ja-Jpan-JP"}, "intro-ja"},
      {{"en-US"}, "intro-en"},
      {{"zh-Hans"}, "intro-en"},
      {{"jap"}, "intro-en"},
      {{}, "intro-en"},
      {{"-"}, "intro-en"},
      {{""}, "intro-en"},
      {{"en-US", "ja-JP"}, "intro-en"},
      {{"fr", "ja"}, "intro-en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoIntroView::videoName(c.preferredLanguages).toStdString(), c.expected)
        << c.preferredLanguages.join(",").toStdString();
  }
}

// A bundle's resources folder holding the given files: intro videos copied from the repository,
// or files with the given bytes.
class Resources {
 public:
  Resources() { EXPECT_TRUE(directory_.isValid()); }

  QString path() const { return directory_.path(); }

  void addVideo(const QString& name) {
    addCopy(QStringLiteral(TALVO_SOURCE_DIR "/Resources/") + name, name);
  }

  void addCopy(const QString& source, const QString& name) {
    ASSERT_TRUE(QFile::copy(source, QDir(path()).filePath(name))) << source.toStdString();
  }

  void addFile(const QString& name, const QByteArray& bytes) {
    QFile file(QDir(path()).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

 private:
  QTemporaryDir directory_;
};

// Shows the view and waits until it knows whether it plays: the player is made only once the
// welcome page has been painted and the media framework has answered.
bool showAndDecide(VideoIntroView& view) {
  view.show();
  return QTest::qWaitFor([&] { return view.isPlaybackDecided(); }, videoTimeoutMilliseconds);
}

bool waitForReadiness(VideoIntroView& view, bool ready) {
  return QTest::qWaitFor([&] { return view.isVideoReady() == ready; }, videoTimeoutMilliseconds);
}

void expectWelcomePageShown(VideoIntroView& view) {
  EXPECT_FALSE(view.isVideoReady());
  EXPECT_TRUE(view.fallback()->isVisibleTo(&view));
  EXPECT_TRUE(!view.videoWidget() || !view.videoWidget()->isVisibleTo(&view));
}

void expectVideoShown(VideoIntroView& view) {
  EXPECT_TRUE(view.isVideoReady());
  EXPECT_FALSE(view.fallback()->isVisibleTo(&view));
  ASSERT_NE(view.videoWidget(), nullptr);
  EXPECT_TRUE(view.videoWidget()->isVisibleTo(&view));
}

TEST(VideoIntroView, PlaysTheVideoOfTheFirstLanguageFromTheResources) {
  Resources resources;
  resources.addVideo("intro-en.mp4");
  resources.addVideo("intro-ja.mp4");
  const std::vector<VideoChoice> cases{
      {{"ja-JP", "en-US"}, "intro-ja.mp4"},
      {{"en-US", "ja-JP"}, "intro-en.mp4"},
      {{}, "intro-en.mp4"},
  };
  for (const auto& c : cases) {
    VideoIntroView view(QRect(0, 0, 780, 480), c.preferredLanguages, resources.path());
    ASSERT_TRUE(showAndDecide(view));
    ASSERT_NE(view.player(), nullptr);
    EXPECT_EQ(QFileInfo(view.player()->source().toLocalFile()).fileName().toStdString(),
              c.expected);
  }
}

// The welcome page shows until the first frame; then the muted video loops in its place. The
// video is the intro's first 0.8 seconds, cut by the build, so that the loop comes round soon.
TEST(VideoIntroView, ShowsTheWelcomePageUntilAFrameIsReadyThenTheLoopingMutedVideo) {
  Resources resources;
  resources.addCopy(QStringLiteral(TALVO_SHORT_INTRO_VIDEO), "intro-en.mp4");
  VideoIntroView view(QRect(0, 0, 780, 480), {"en-US"}, resources.path());
  QSignalSpy decisions(&view, &VideoIntroView::playbackDecided);
  view.show();
  // Nothing of the media framework is made before the welcome page is on screen.
  EXPECT_EQ(view.player(), nullptr);
  EXPECT_EQ(view.videoWidget(), nullptr);
  expectWelcomePageShown(view);
  ASSERT_TRUE(QTest::qWaitFor([&] { return view.isPlaybackDecided(); }, videoTimeoutMilliseconds));
  ASSERT_EQ(decisions.count(), 1);
  EXPECT_TRUE(decisions.first().first().toBool());
  ASSERT_NE(view.player(), nullptr);
  EXPECT_EQ(view.player()->audioOutput(), nullptr) << "muted: no audio output";
  EXPECT_EQ(view.player()->loops(), QMediaPlayer::Infinite);
  EXPECT_EQ(view.player()->playbackState(), QMediaPlayer::PlayingState);
  if (!view.isVideoReady()) {
    expectWelcomePageShown(view);
  }

  ASSERT_TRUE(waitForReadiness(view, true));
  expectVideoShown(view);
  EXPECT_EQ(view.videoWidget()->geometry(), view.rect());
  EXPECT_EQ(view.videoWidget()->aspectRatioMode(), Qt::KeepAspectRatio);

  // The frame is our intro, sized for the area: the pale violet top and the white card.
  const QImage frame = view.videoWidget()->videoSink()->videoFrame().toImage();
  ASSERT_EQ(frame.size(), QSize(780, 480));
  EXPECT_TRUE(pixelIs(frame, 5, 5, rgb(0.94, 0.92, 1.0), 6));
  EXPECT_TRUE(pixelIs(frame, 700, 90, QColor(255, 255, 255), 6));

  // Looping: the presentation time runs past the end and starts again from the beginning, and
  // the welcome page does not flash up in between.
  QSignalSpy readiness(&view, &VideoIntroView::videoReadinessChanged);
  qint64 latest = -1;
  bool wrapped = false;
  QObject::connect(
      view.videoWidget()->videoSink(), &QVideoSink::videoFrameChanged, &view,
      [&](const QVideoFrame& next) {
        if (next.isValid()) {
          wrapped = wrapped || next.startTime() < latest;
          latest = next.startTime();
        }
      },
      Qt::QueuedConnection);
  EXPECT_TRUE(QTest::qWaitFor([&] { return wrapped; }, videoTimeoutMilliseconds));
  expectVideoShown(view);
  EXPECT_EQ(readiness.count(), 0);
}

TEST(VideoIntroView, ShowsTheWelcomePageAgainWhenReadinessIsLost) {
  Resources resources;
  resources.addVideo("intro-ja.mp4");
  VideoIntroView view(QRect(0, 0, 780, 480), {"ja-JP"}, resources.path());
  ASSERT_TRUE(showAndDecide(view));
  ASSERT_TRUE(waitForReadiness(view, true));
  QSignalSpy readiness(&view, &VideoIntroView::videoReadinessChanged);

  // The file goes away under the player.
  view.player()->setSource(QUrl::fromLocalFile(QDir(resources.path()).filePath("gone.mp4")));
  ASSERT_TRUE(waitForReadiness(view, false));
  expectWelcomePageShown(view);
  ASSERT_GE(readiness.count(), 1);
  EXPECT_FALSE(readiness.first().first().toBool());

  // It comes back: so does the video.
  view.player()->setSource(QUrl::fromLocalFile(QDir(resources.path()).filePath("intro-ja.mp4")));
  view.player()->play();
  ASSERT_TRUE(waitForReadiness(view, true));
  expectVideoShown(view);
}

TEST(VideoIntroView, WithoutTheVideoFileShowsTheWelcomePageForGoodAndHasNoPlayer) {
  Resources resources;
  resources.addVideo("intro-ja.mp4");  // the other language's video does not stand in
  resources.addFile("intro-en.mov", "not the one");
  VideoIntroView view(QRect(0, 0, 780, 480), {"en-US"}, resources.path());
  QSignalSpy decisions(&view, &VideoIntroView::playbackDecided);
  view.show();
  EXPECT_TRUE(view.isPlaybackDecided()) << "at once: there is nothing to play";
  EXPECT_EQ(view.player(), nullptr);
  EXPECT_EQ(view.videoWidget(), nullptr);
  expectWelcomePageShown(view);
  EXPECT_EQ(view.fallback()->geometry(), QRect(0, 0, 780, 480));
  QCoreApplication::processEvents();
  EXPECT_EQ(view.player(), nullptr);

  VideoIntroView withoutResources(QRect(0, 0, 780, 480), {"ja-JP"}, QString());
  EXPECT_TRUE(withoutResources.isPlaybackDecided());
  EXPECT_EQ(withoutResources.player(), nullptr);
  expectWelcomePageShown(withoutResources);

  // A folder named like the video is not a video.
  Resources folder;
  ASSERT_TRUE(QDir(folder.path()).mkdir("intro-en.mp4"));
  VideoIntroView withFolder(QRect(0, 0, 780, 480), {"en"}, folder.path());
  EXPECT_EQ(withFolder.player(), nullptr);
}

TEST(VideoIntroView, KeepsTheWelcomePageWhenTheVideoCannotBePlayed) {
  Resources resources;
  resources.addFile("intro-en.mp4", QByteArray("this is not a video\n").repeated(64));
  VideoIntroView view(QRect(0, 0, 780, 480), {"en-GB"}, resources.path());
  ASSERT_TRUE(showAndDecide(view));
  ASSERT_NE(view.player(), nullptr);
  QSignalSpy errors(view.player(), &QMediaPlayer::errorOccurred);
  ASSERT_TRUE(errors.count() > 0 || errors.wait(videoTimeoutMilliseconds));
  QCoreApplication::processEvents();
  expectWelcomePageShown(view);
}

TEST(VideoIntroView, TheWelcomePageFollowsTheViewsSize) {
  VideoIntroView view(QRect(), {"en"}, QString());
  EXPECT_EQ(view.geometry(), QRect());
  view.show();
  view.setGeometry(0, 90, 780, 480);
  EXPECT_EQ(view.fallback()->geometry(), QRect(0, 0, 780, 480));
  view.resize(400, 300);
  EXPECT_EQ(view.fallback()->geometry(), QRect(0, 0, 400, 300));
}

TEST(VideoIntroView, TheVideoFollowsTheViewsSize) {
  Resources resources;
  resources.addVideo("intro-en.mp4");
  VideoIntroView view(QRect(0, 90, 780, 480), {"en"}, resources.path());
  ASSERT_TRUE(showAndDecide(view));
  ASSERT_NE(view.videoWidget(), nullptr);
  EXPECT_EQ(view.videoWidget()->geometry(), QRect(0, 0, 780, 480));
  view.resize(400, 300);
  EXPECT_EQ(view.videoWidget()->geometry(), QRect(0, 0, 400, 300));
}

// The intro loops only while it can be seen and nothing waits for the user: an error holds it
// (a looping video behind an error only spends the battery), so does a hidden or minimised
// window, and Retry plays it on.
TEST(VideoIntroView, TheIntroIsHeldBehindAnErrorAndWhileTheWindowIsHiddenAndPlaysOnWithRetry) {
  Resources resources;
  resources.addCopy(QStringLiteral(TALVO_SHORT_INTRO_VIDEO), "intro-en.mp4");
  InstallerWindow window("Retry", false, {"en-US"}, resources.path());
  window.present();
  VideoIntroView& intro = *window.welcome();
  ASSERT_TRUE(QTest::qWaitFor([&] { return intro.isPlaybackDecided(); }, videoTimeoutMilliseconds));
  ASSERT_NE(intro.player(), nullptr);
  ASSERT_TRUE(waitForReadiness(intro, true));

  const auto playing = [&] {
    return QTest::qWaitFor(
        [&] { return intro.player()->playbackState() == QMediaPlayer::PlayingState; },
        videoTimeoutMilliseconds);
  };
  const auto held = [&] {
    return QTest::qWaitFor(
        [&] { return intro.player()->playbackState() == QMediaPlayer::PausedState; },
        videoTimeoutMilliseconds);
  };
  // Frames come again once it plays: a frame later than the one it stood on.
  const auto framesAdvance = [&] {
    const qint64 from = intro.videoWidget()->videoSink()->videoFrame().startTime();
    return QTest::qWaitFor(
        [&] {
          const QVideoFrame frame = intro.videoWidget()->videoSink()->videoFrame();
          return frame.isValid() && frame.startTime() != from;
        },
        videoTimeoutMilliseconds);
  };
  ASSERT_TRUE(playing());

  struct Step {
    const char* what;
    std::function<void()> act;
    bool plays;
  };
  const std::vector<Step> steps{
      {"an error is shown", [&] { window.setErrorPresentation(true); }, false},
      {"Retry: the progress again", [&] { window.setErrorPresentation(false); }, true},
      {"the window is minimised", [&] { window.showMinimized(); }, false},
      {"and restored", [&] { window.showNormal(); }, true},
      {"the window is hidden", [&] { window.hide(); }, false},
      {"and shown again", [&] { window.present(); }, true},
      {"an error while hidden",
       [&] {
         window.hide();
         window.setErrorPresentation(true);
       },
       false},
      {"shown again with the error", [&] { window.present(); }, false},
      {"Retry", [&] { window.setErrorPresentation(false); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(intro.isPlaybackAllowed(), step.plays);
    if (step.plays) {
      EXPECT_TRUE(playing());
      EXPECT_TRUE(framesAdvance());
    } else {
      EXPECT_TRUE(held());
    }
    expectVideoShown(intro);  // held on its frame, never back to the welcome page
  }
}

TEST(VideoIntroView, APlayerMadeWhileHeldStartsHeld) {
  Resources resources;
  resources.addCopy(QStringLiteral(TALVO_SHORT_INTRO_VIDEO), "intro-en.mp4");
  VideoIntroView view(QRect(0, 0, 780, 480), {"en-US"}, resources.path());
  view.setPlaybackAllowed(false);
  ASSERT_TRUE(showAndDecide(view));
  ASSERT_NE(view.player(), nullptr);
  EXPECT_NE(view.player()->playbackState(), QMediaPlayer::PlayingState);
  view.setPlaybackAllowed(true);
  EXPECT_EQ(view.player()->playbackState(), QMediaPlayer::PlayingState);
  EXPECT_TRUE(waitForReadiness(view, true));
}

}  // namespace
