// Draws the installer window in its progress and error presentations, in English, Arabic and
// Japanese, and the welcome pages, into PNG files, so that anyone can compare them with the design.
//   talvo-screenshot --out DIR [--resources DIR] [--check-loop]
// --resources is the bundle's resources folder: the intro video and the translation catalog
// come from there. --check-loop also waits until the intro video has started over.
#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QPainter>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWindow>
#include <cstdio>
#include <optional>

#include "InstallerCore/Localization.hpp"
#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/WelcomeView.hpp"

using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;
using namespace TalvoInstaller;

namespace {

constexpr int videoTimeoutMilliseconds = 30000;

// Runs the event loop until `done` holds or the time is up; returns whether it holds.
template <typename Predicate>
bool waitFor(Predicate done, int milliseconds) {
  const QDeadlineTimer deadline(milliseconds);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Lets pending redraws happen.
void settle() {
  waitFor([] { return false; }, 50);
}

struct Language {
  QString name;        // used in the file names
  QString identifier;  // the user's preferred language
};

QString qText(const std::string& text) {
  return QString::fromStdString(text);
}

bool save(const QImage& image, const QString& path) {
  if (!image.save(path)) {
    std::fprintf(stderr, "talvo-screenshot: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// The last frame that the intro video presented. The sink does not always hold on to it.
class FrameKeeper {
 public:
  // Keeps frames from the moment the intro view makes its player.
  explicit FrameKeeper(VideoIntroView& intro) {
    QObject::connect(
        &intro, &VideoIntroView::playbackDecided, &intro, [this, &intro](bool playing) {
          if (!playing) {
            return;
          }
          QObject::connect(intro.videoWidget()->videoSink(), &QVideoSink::videoFrameChanged, &intro,
                           [this](const QVideoFrame& frame) {
                             if (frame.isValid()) {
                               last_ = frame;
                             }
                           });
        });
  }
  QImage image() const { return last_.toImage(); }

 private:
  QVideoFrame last_;
};

// The window as it looks on screen. A video surface cannot be grabbed, so the frame it shows is
// drawn into the intro area and the footer blend is drawn over it again.
QImage capture(InstallerWindow& window, const FrameKeeper& frames) {
  QImage image = window.grab().toImage();
  VideoIntroView* intro = window.welcome();
  if (!intro->isVideoReady()) {
    return image;
  }
  const QImage frame = frames.image();
  if (frame.isNull()) {
    std::fprintf(stderr, "talvo-screenshot: the video frame could not be read\n");
    return image;
  }
  QPainter painter(&image);
  const QRect area = intro->geometry();
  const QSize fitted = frame.size().scaled(area.size(), Qt::KeepAspectRatio);
  const QRect target(area.topLeft() + QPoint((area.width() - fitted.width()) / 2,
                                             (area.height() - fitted.height()) / 2),
                     fitted);
  painter.fillRect(area, Qt::black);
  painter.drawImage(target, frame);
  for (QObject* child : window.children()) {
    if (auto* blend = qobject_cast<InstallerFooterBlend*>(child)) {
      blend->render(&painter, blend->pos(), QRegion(), QWidget::DrawChildren);
    }
  }
  return image;
}

bool waitForVideo(VideoIntroView& intro) {
  if (!waitFor([&] { return intro.isPlaybackDecided(); }, videoTimeoutMilliseconds) ||
      !intro.player()) {
    return false;
  }
  return waitFor([&] { return intro.isVideoReady(); }, videoTimeoutMilliseconds);
}

// Plays on until the video's presentation time has started over.
bool waitForLoop(VideoIntroView& intro) {
  qint64 latest = -1;
  bool wrapped = false;
  int readinessChanges = 0;
  QObject::connect(&intro, &VideoIntroView::videoReadinessChanged, &intro,
                   [&] { ++readinessChanges; });
  QObject::connect(
      intro.videoWidget()->videoSink(), &QVideoSink::videoFrameChanged, &intro,
      [&](const QVideoFrame& frame) {
        if (frame.isValid()) {
          wrapped = wrapped || frame.startTime() < latest;
          latest = frame.startTime();
        }
      },
      Qt::QueuedConnection);
  const bool looped = waitFor([&] { return wrapped; }, videoTimeoutMilliseconds);
  QObject::disconnect(intro.videoWidget()->videoSink(), nullptr, &intro, nullptr);
  return looped && readinessChanges == 0 && intro.isVideoReady();
}

bool shootWindow(const Language& language, const InstallerLocalization::Catalog& catalog,
                 const QString& resources, const QString& out, bool checkLoop) {
  const InstallerLocalization strings(catalog, {language.identifier.toStdString()});
  InstallerWindow window(qText(strings.text(InstallerMessage::retry)), strings.isRTL(),
                         {language.identifier}, resources);
  const FrameKeeper frames(*window.welcome());
  window.present();
  if (!waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
               videoTimeoutMilliseconds)) {
    std::fprintf(stderr, "talvo-screenshot: the window was never shown\n");
    return false;
  }
  const bool video = waitForVideo(*window.welcome());
  if (!video) {
    std::fprintf(stderr, "talvo-screenshot: no intro video; the welcome page is shown\n");
  }

  window.setErrorPresentation(false);
  window.label()->setText(qText(strings.text(InstallerMessage::downloading)));
  window.percentage()->setText(qText(strings.percent(0.42)));
  window.bar()->setDoubleValue(42);
  settle();
  bool saved = save(capture(window, frames),
                    QDir(out).filePath("window-" + language.name + "-progress.png"));

  window.label()->setText(qText(strings.text(InstallerMessage::network_error)));
  window.setErrorPresentation(true);
  settle();
  saved =
      save(capture(window, frames), QDir(out).filePath("window-" + language.name + "-error.png")) &&
      saved;

  if (checkLoop && video) {
    const bool looped = waitForLoop(*window.welcome());
    std::printf("%s: the intro video %s\n", qPrintable(language.name),
                looped ? "played to its end and started over" : "did NOT loop");
    saved = saved && looped;
  }
  return saved;
}

bool shootWelcomePages(const QString& out) {
  bool saved = true;
  for (int page = 0; page < WelcomeView::pageCount; ++page) {
    WelcomeView view(QRect(0, 0, 780, 480));
    view.setPage(page);
    const QString name =
        page == 0 ? QStringLiteral("welcome.png") : QStringLiteral("welcome-page%1.png").arg(page);
    saved = save(view.grab().toImage(), QDir(out).filePath(name)) && saved;
  }
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"out", "Folder for the PNG files.", "dir"});
  parser.addOption({"resources", "The bundle's resources folder.", "dir"});
  parser.addOption({"check-loop", "Also wait until the intro video starts over."});
  parser.process(application);
  if (!parser.isSet("out")) {
    parser.showHelp(2);
  }
  const QString out = parser.value("out");
  const QString resources = parser.value("resources");
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "talvo-screenshot: cannot create %s\n", qPrintable(out));
    return 1;
  }

  // The texts come from the translation catalog in the resources, as in the installer.
  const InstallerLocalization::Catalog catalog =
      resources.isEmpty() ? InstallerLocalization::Catalog()
                          : InstallerLocalization::readCatalog(
                                QDir(resources).filePath("installer-locales.json").toStdString());
  const std::vector<Language> languages{{"en", "en-US"}, {"ar", "ar-SA"}, {"ja", "ja-JP"}};
  bool ok = true;
  for (const Language& language : languages) {
    ok = shootWindow(language, catalog, resources, out, parser.isSet("check-loop")) && ok;
  }
  ok = shootWelcomePages(out) && ok;
  return ok ? 0 : 1;
}
