/*
 * Stages one installer run inside a temporary host profile and reads back what it left behind.
 * Releases are copied into a test server, and the configuration and environment built here point a
 * delegate at that server. Termination and alerts reach the host through callbacks that capture
 * it, so it must stay at the same address while its delegate lives. Publish before launching, then
 * pump the event loop and inspect the log, the launches or the installed bundle.
 */
#include "InstallerTestHost.hpp"

#include <gtest/gtest.h>

#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "support/Tools.hpp"

namespace InstallerTest {

namespace fs = std::filesystem;

std::string imagePathForTests(const std::string& version) {
  // Keeps only the file name, so an image at a/b/x.dmg maps to /desktop/mac/x.dmg, the path
  // publish() serves it under; a fault set on this path therefore hits that download.
  return "/desktop/mac/" + suite().releases->image(version).filename().string();
}

// The profile is built from directory.path(), so `directory` must stay declared before `system`.
InstallerHost::InstallerHost(const std::string& osVersion)
    : system(TalvoTest::hostProfile(directory.path(), suite().platformRoot, osVersion)) {}

void InstallerHost::publish(const std::string& version, const std::string& minimumOS) {
  const fs::path release = suite().releases->release(version, minimumOS);
  for (const auto& entry : fs::directory_iterator(release)) {
    server.publish("/desktop/mac/" + entry.path().filename().string(),
                   TalvoTest::readFile(entry.path()));
  }
}

void InstallerHost::installDirectly(const std::string& version) {
  const fs::path image = suite().releases->image(version);
  auto attached = TalvoTest::runTool(
      system.hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  ASSERT_EQ(attached.status, 0) << attached.error;
  const auto mounts =
      Platform::DiskImageInfo::mountPoints(Platform::PropertyList::parse(attached.output));
  ASSERT_TRUE(mounts && !mounts->empty()) << attached.output;
  const std::string mount = mounts->front();
  // ditto merges into an existing bundle, so files found only in the previous version would
  // otherwise survive.
  fs::remove_all(applications() / "Talvo.app");
  auto copied =
      TalvoTest::runTool(system.ditto, {"--rsrc", "--extattr", "--acl", mount + "/Talvo.app",
                                        (applications() / "Talvo.app").string()});
  // Detaches before the copy is checked, because a failed ASSERT returns at once and would leave
  // the image mounted.
  TalvoTest::runTool(system.hdiutil, {"detach", mount});
  ASSERT_EQ(copied.status, 0) << copied.error;
}

InstallerCore::Config InstallerHost::config() const {
  InstallerCore::Config config;
  config.installerVersion = "1.0.0";
  config.channelURL = server.url(feedPath);
  config.offlineURL = server.url("/download");
  config.allowedHosts = {host};
  config.macTeamID = teamID;
  config.bundleID = suite().bundleID;
  return config;
}

TalvoInstaller::AppDelegate::Environment InstallerHost::environment() {
  TalvoInstaller::AppDelegate::Environment environment;
  environment.system = system;
  environment.transport = server.transport();
  if (!caFile.empty()) {
    environment.transport->caFile = caFile.string();
  }
  environment.downloadTiming = downloadTiming;
  environment.preferredLanguages = {QStringLiteral("en-US")};
  // Only counts, so the test process lives on and runToEnd() can see the change.
  environment.terminate = [this] { ++terminations; };
  environment.alert = [this](const QString& message, const std::function<bool()>& over) {
    alerts.push_back(message);
    alertOver = over;
  };
  return environment;
}

InstallerCore::DownloadTiming InstallerHost::withoutPauses() {
  InstallerCore::DownloadTiming timing;
  timing.pause = [](std::chrono::milliseconds, const InstallerCore::Cancellation& cancel) {
    cancel.check();
  };
  return timing;
}

TalvoInstaller::AppDelegate& InstallerHost::makeDelegate() {
  // Assignment alone would construct the new delegate while the old one still existed.
  delegate.reset();
  delegate = std::make_unique<TalvoInstaller::AppDelegate>(config(), environment(), strings);
  return *delegate;
}

bool InstallerHost::runToEnd(std::chrono::milliseconds timeout) {
  if (!delegate) {
    makeDelegate();
  }
  // The count carries over between delegates: a second run that starts at 1 waits for 2. It is
  // read before launching because the delegate can terminate within that call.
  const int before = terminations;
  delegate->applicationDidFinishLaunching();
  return runUntil([&] { return terminations > before; }, timeout);
}

std::vector<std::string> InstallerHost::events() const {
  return TalvoTest::loggedEvents(cache() / "events.jsonl");
}

std::vector<std::string> InstallerHost::loggedErrors() const {
  return TalvoTest::loggedErrors(cache() / "events.jsonl");
}

std::vector<std::string> InstallerHost::launches() const {
  return TalvoTest::sampleLaunches(suite().home, applications());
}

bool InstallerHost::installedCopyVerifies() const {
  // Uses the same identifier and team as config(), so a validly signed bundle from another team
  // still fails.
  const std::string requirement = std::string("anchor apple generic and identifier \"") +
                                  suite().bundleID + "\" and certificate leaf[subject.OU] = \"" +
                                  teamID + "\"";
  auto verified = TalvoTest::runTool(TalvoTest::toolPath("codesign"),
                                     {"--verify", "--strict", "--deep", "--requirement",
                                      requirement, (applications() / "Talvo.app").string()});
  return verified.status == 0;
}

std::string InstallerHost::text(InstallerCore::InstallerMessage message) const {
  return strings.text(message);
}

QString InstallerHost::statusText() const {
  if (!delegate || !delegate->window()) {
    return {};
  }
  return delegate->window()->label()->text();
}

QPushButton* retryOffered(const InstallerHost& host) {
  QPushButton* retry = nullptr;
  const bool offered = runUntil([&] {
    // The window may not exist yet, and while an attempt is active the button is not looked up. A
    // delegate must already have been made.
    if (host.delegate->window() && !host.delegate->isActive()) {
      retry = host.delegate->window()->action();
    }
    return retry && retry->isVisible();
  });
  return offered ? retry : nullptr;
}

}  // namespace InstallerTest
