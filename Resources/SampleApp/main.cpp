// The sample Talvo application: a small window that says which version is running, a record of
// each launch in ~/.talvo-sample/launches.jsonl, and, when TALVO_SAMPLE_QUIT_AFTER is set, an
// exit of its own after that many seconds.

#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "Platform/ProcessInfo.hpp"
#include "SampleLaunch.hpp"

namespace {

// The bundle executable's path. The system starts a bundle's program with that path as argv[0]
// (a universal file runs from an anonymous copy of its slice, so /proc/self/exe does not name
// it); a program started by hand falls back to its own file.
std::filesystem::path executablePath(const char* argv0) {
  std::error_code error;
  if (argv0 && *argv0) {
    std::filesystem::path given = std::filesystem::absolute(argv0, error);
    if (!error && SampleLaunch::bundleOf(given) && std::filesystem::is_regular_file(given, error)) {
      return given;
    }
  }
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path(argv0 ? argv0 : "") : self;
}

// The window: the version in large type, and where the running bundle is.
class SampleWindow : public QWidget {
 public:
  SampleWindow(const std::string& version, const std::string& location) {
    setWindowTitle("Talvo");
    title_.setText(QString::fromStdString("Talvo " + version));
    QFont font = title_.font();
    font.setPointSize(font.pointSize() * 2);
    font.setBold(true);
    title_.setFont(font);
    title_.setAlignment(Qt::AlignCenter);
    detail_.setText(QString::fromStdString("Version " + version + " is running.\n" + location));
    detail_.setAlignment(Qt::AlignCenter);
    detail_.setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout_.addWidget(&title_);
    layout_.addWidget(&detail_);
    resize(420, 200);
  }

 private:
  QVBoxLayout layout_{this};
  QLabel title_, detail_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Talvo");

  auto executable = executablePath(argc > 0 ? argv[0] : nullptr);
  auto bundle = SampleLaunch::bundleOf(executable);
  std::string version =
      bundle ? SampleLaunch::bundleVersion(*bundle).value_or("unknown") : std::string("unknown");
  try {
    SampleLaunch::recordLaunch(Platform::homeDirectory(), version, static_cast<long>(::getpid()),
                               executable.string());
  } catch (const std::exception& error) {
    // The window still opens: the record is for whoever watches the launches, not for the user.
    std::cerr << "Talvo: launch not recorded: " << error.what() << "\n";
  }

  SampleWindow window(version, bundle ? bundle->string() : executable.string());
  window.show();

  if (const char* text = std::getenv("TALVO_SAMPLE_QUIT_AFTER")) {
    if (auto seconds = SampleLaunch::quitAfter(text)) {
      QTimer::singleShot(static_cast<int>(*seconds * 1000), &application, &QApplication::quit);
    } else {
      std::cerr << "Talvo: TALVO_SAMPLE_QUIT_AFTER is not a number of seconds; ignored\n";
    }
  }
  return application.exec();
}
