#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Localization.hpp"
#include "TalvoInstaller/AppDelegate.hpp"
#include "support/ReleaseServer.hpp"
#include "support/SampleReleases.hpp"
#include "support/TemporaryDirectory.hpp"

namespace InstallerTest {

constexpr const char* teamID = "TALVOTEST1";
constexpr const char* host = "downloads.talvo.test";
constexpr const char* feedPath = "/desktop/mac/latest-mac.yml";

// The process-wide parts of the suite, made by its main(): the process's own home and platform
// root (the system tools and the sample application read them from the environment) and the
// publisher with its releases.
struct Suite {
  std::filesystem::path home, platformRoot;
  // The application's identifier, this process's own: the installer refuses to replace a copy
  // that is running, and suites running side by side open sample applications of their own.
  std::string bundleID;
  TalvoTest::SampleReleases* releases = nullptr;
};
const Suite& suite();

// The path of release `version`'s image for this machine on the release server.
std::string imagePathForTests(const std::string& version);

// Runs the event loop until `done` holds or `timeout` has passed; returns whether it holds.
template <typename Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const QDeadlineTimer deadline(timeout);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// One installer's surroundings: a host profile in a temporary directory, a release server for
// the feed's host, and a delegate made on demand, with termination and alerts recorded.
class InstallerHost {
 public:
  explicit InstallerHost(const std::string& osVersion = "15.0.0");

  // Serves release `version` (its feed and images) as the current one.
  void publish(const std::string& version, const std::string& minimumOS = "12.0");
  // Installs release `version` into the Applications folder as an earlier run would have.
  void installDirectly(const std::string& version);

  InstallerCore::Config config() const;
  TalvoInstaller::AppDelegate::Environment environment();
  // The downloader's waits with every pause taken over (it returns at once, or throws once the
  // attempt is cancelled), for `downloadTiming`.
  static InstallerCore::DownloadTiming withoutPauses();
  // A new delegate (replacing an earlier one, which goes first) that has not started yet.
  TalvoInstaller::AppDelegate& makeDelegate();
  // Starts the delegate and runs until it terminates.
  bool runToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(90));

  std::filesystem::path cache() const { return InstallerCore::privateCache(system); }
  std::filesystem::path applications() const { return system.applicationsDirectory; }
  std::vector<std::string> events() const;
  // The "error" of each record in the event log that has one.
  std::vector<std::string> loggedErrors() const;
  // Launches of the sample application from this host's Applications folder.
  std::vector<std::string> launches() const;
  // Whether the installed Talvo.app passes codesign with the configured requirement.
  bool installedCopyVerifies() const;
  std::string text(InstallerCore::InstallerMessage message) const;
  QString statusText() const;

  TalvoTest::TemporaryDirectory directory{"talvo-installer-test"};
  Platform::System system;
  TalvoTest::ReleaseServer server{{host}};
  InstallerCore::InstallerLocalization strings{{}, {"en-US"}};
  std::unique_ptr<TalvoInstaller::AppDelegate> delegate;
  int terminations = 0;
  std::vector<QString> alerts;
  // What ends the latest alert by itself, if anything does.
  std::function<bool()> alertOver;
  // The delegate's downloader timing; none: the downloader's own one-second pauses.
  std::optional<InstallerCore::DownloadTiming> downloadTiming;
  // The roots the installer trusts instead of the server's own authority; empty: that authority.
  std::filesystem::path caFile;
};

// The Retry button, once an attempt has failed and the window offers it; null when it never
// does.
QPushButton* retryOffered(const InstallerHost& host);

}  // namespace InstallerTest
