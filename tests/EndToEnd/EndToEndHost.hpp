#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerRun.hpp"
#include "Nginx.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/System.hpp"
#include "TalvoInstaller/AppDelegate.hpp"
#include "TalvoInstaller/MainThreadWatchdog.hpp"
#include "support/SampleReleases.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestCertificates.hpp"

namespace EndToEnd {

// The process-wide parts, made by main(): this test's home and platform root (the installer
// processes it starts get the same), and the publisher.
struct Suite {
  std::filesystem::path base, home, platformRoot;
  TalvoTest::SampleReleases* releases = nullptr;
};
const Suite& suite();

// One machine for an end-to-end run: the home and platform root of this test process, a release
// server (nginx over TLS for downloads.talvo.test, trusted through the staging CA), and the
// installer built for it, run as a process or driven in this process.
class EndToEndHost {
 public:
  EndToEndHost();

  // Puts release `version` (feed and images) on the server as the current one.
  void publish(const std::string& version, const std::string& minimumOS = "12.0");
  // The image of `version` on the server for this machine, and its name in the cache.
  std::filesystem::path servedImage(const std::string& version) const;
  std::string cachedImageName(const std::string& version) const;
  // Starts (or restarts) nginx with extra server directives.
  void startServer(const std::string& extra = {});
  void stopServer() { nginx_.reset(); }
  std::vector<AccessLogEntry> requests() const;

  // The end-to-end installer as a process of this user; `program` may be a copy of it, and
  // `environment` changes its environment (InstallerRun).
  std::unique_ptr<InstallerRun> startInstaller(
      const std::string& name, const std::filesystem::path& program = {},
      const std::map<std::string, std::string>& environment = {});
  // Runs it to its end (at most two minutes) and returns its exit status, -1 if it hung.
  int runInstaller(const std::string& name);

  // The same installer driven in this process, with the window offscreen.
  InstallerCore::Config config() const;
  InstallerCore::TransportOptions transport() const;
  // `otherServer` reaches the release host on another server than this host's nginx.
  TalvoInstaller::AppDelegate& makeDelegate(
      const std::optional<InstallerCore::TransportOptions>& otherServer = std::nullopt);

  std::vector<std::string> events() const;
  std::vector<std::string> launches() const;
  std::optional<std::string> installedVersion() const;
  // codesign --verify --strict --deep with the configured requirement.
  bool installedCopyVerifies() const;
  // Mount points that the disk image tool has attached.
  std::vector<std::string> attachedVolumes() const;
  std::filesystem::path cache() const;
  std::filesystem::path applications() const { return system.applicationsDirectory; }
  std::filesystem::path installer() const;
  // Returns once no copy of the application runs (the sample application quits by itself): the
  // installer refuses to replace a running copy.
  void waitForTheApplicationToQuit() const;
  // Writes the marker that an earlier, unfinished run leaves.
  void leavePendingMarker() const;
  // Expects the server's last answer to have resumed `version`'s image from byte `from`: a 206
  // to "Range: bytes=FROM-" with the rest of the image.
  void expectTheLastRequestResumed(const std::string& version, std::int64_t from) const;

  // Runs of this suite from other build folders on this machine use the same port: one host at a
  // time holds this lock.
  Platform::FileDescriptor portLock;
  TalvoTest::TemporaryDirectory directory{"talvo-e2e"};
  Platform::System system;
  InstallerCore::InstallerLocalization strings{{}, {"en-US"}};
  std::unique_ptr<TalvoInstaller::AppDelegate> delegate;
  int terminations = 0;
  std::vector<QString> alerts;
  // What ends the latest alert by itself, if anything does.
  std::function<bool()> alertOver;

 private:
  TalvoTest::TestCertificate authority_;
  std::filesystem::path served_;
  std::unique_ptr<Nginx> nginx_;
};

// The installer's own measure of the longest main-thread step.
using TalvoInstaller::MainThreadWatchdog;

// Whether the latest event the installer recorded becomes `event` within `timeout`.
bool lastEventBecomes(const EndToEndHost& host, const std::string& event,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs this thread's event loop until `done` holds or `timeout` passes; returns whether it holds.
// The loop never sleeps outside the event loop, so that timers keep their pace.
bool runEventsUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(90));

}  // namespace EndToEnd
