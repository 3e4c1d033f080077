// Draws the installer window in its progress and error presentations, in English and in Arabic,
// and the welcome pages, into PNG files, so that anyone can compare them with the design.
//   talvo-screenshot --out DIR [--resources DIR] [--check-loop]
// --resources is the bundle's resources folder: the intro video and the translation catalog
// come from there. --check-loop also waits until the intro video has started over.
#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPainter>
#include <QThread>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWindow>
#include <cstdio>
#include <optional>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/WelcomeView.hpp"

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
  QString identifier;  // the catalog's language and the preferred language
  bool rightToLeft;
  // Stand-ins, used only for keys that the catalog does not have.
  QString downloading;
  QString networkError;
  QString retry;
};

// The translation catalog's text for `key` in `language`, then in "en-US", then the stand-in.
class Texts {
 public:
  explicit Texts(const QString& resources) {
    QFile file(QDir(resources).filePath(QStringLiteral("installer-locales.json")));
    if (!resources.isEmpty() && file.open(QIODevice::ReadOnly)) {
      catalog_ = QJsonDocument::fromJson(file.readAll()).object();
    }
  }

  QString text(const QString& language, const char* key, const QString& standIn) const {
    for (const QString& candidate : {language, QStringLiteral("en-US")}) {
      const QJsonValue value = catalog_.value(candidate).toObject().value(QLatin1String(key));
      if (value.isString()) {
        return value.toString();
      }
    }
    return standIn;
  }

 private:
  QJsonObject catalog_;
};

QString percent(const QString& language, double fraction) {
  const QLocale locale(language);
  return locale.toString(fraction * 100, 'f', 1) + locale.percent();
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
  explicit FrameKeeper(VideoIntroView& intro) {
    QObject::connect(intro.videoWidget()->videoSink(), &QVideoSink::videoFrameChanged, &intro,
                     [this](const QVideoFrame& frame) {
                       if (frame.isValid()) {
                         last_ = frame;
                       }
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
  if (!intro.player()) {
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

bool shootWindow(const Language& language, const Texts& texts, const QString& resources,
                 const QString& out, bool checkLoop) {
  const QString retry = texts.text(language.identifier, "common_retry", language.retry);
  InstallerWindow window(retry, language.rightToLeft, {language.identifier}, resources);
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
  window.label()->setText(
      texts.text(language.identifier, "desktop_installer_downloading", language.downloading));
  window.percentage()->setText(percent(language.identifier, 0.42));
  window.bar()->setDoubleValue(42);
  settle();
  bool saved = save(capture(window, frames),
                    QDir(out).filePath("window-" + language.name + "-progress.png"));

  window.label()->setText(
      texts.text(language.identifier, "desktop_installer_network_error", language.networkError));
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

  const Texts texts(resources);
  const std::vector<Language> languages{
      {"en", "en-US", false, QString::fromUtf8("Downloading Talvo\u2026"),
       "Unable to download Talvo. Check your connection and retry.", "Retry"},
      {"ar", "ar-SA", true,
       QString::fromUtf8("\u062c\u0627\u0631\u064d \u062a\u0646\u0632\u064a\u0644 Talvo\u2026"),
       QString::fromUtf8("\u062a\u0639\u0630\u0651\u0631 \u062a\u0646\u0632\u064a\u0644 Talvo. "
                         "\u062a\u062d\u0642\u0651\u0642 \u0645\u0646 \u0627\u0644\u0627\u062a"
                         "\u0635\u0627\u0644 \u0648\u0623\u0639\u062f \u0627\u0644\u0645\u062d"
                         "\u0627\u0648\u0644\u0629."),
       QString::fromUtf8("\u0625\u0639\u0627\u062f\u0629 \u0627\u0644\u0645\u062d\u0627\u0648"
                         "\u0644\u0629")},
  };
  bool ok = true;
  for (const Language& language : languages) {
    ok = shootWindow(language, texts, resources, out, parser.isSet("check-loop")) && ok;
  }
  ok = shootWelcomePages(out) && ok;
  return ok ? 0 : 1;
}
