/*
 * Runs the installer against a real local release server and judges each run by what it leaves
 * behind: the event log, the installed copy, the recorded launches, the server's access log and
 * the attached volumes. A test makes an EndToEndHost, publishes a release, usually starts the
 * server, and then either starts the installer as a process or drives its AppDelegate on this
 * thread's event loop. The process tests see exit status and error output, while the in-process
 * ones can also read the window, press its button and measure main-thread steps. Events and
 * launches accumulate over the runs of one host, so expectations after several runs list the whole
 * history in order. Effects that outlast the installer process, such as a launch or an eject, are
 * polled for rather than read once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPushButton>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <regex>

#include "EndToEndHost.hpp"
#include "InstallerCore/Localization.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;
using Versions = std::vector<std::string>;
using InstallerCore::InstallerMessage;

// The events of an attempt that goes through, from the manifest to the opened application.
// "installer_opened" is left out because a resumed run logs "pending_install_resumed" between it
// and these.
const Events installed{"manifest_resolved", "payload_started",   "payload_verified",
                       "install_started",   "install_succeeded", "payload_cache_removed",
                       "app_opened"};

// Joins the parts in the order given and keeps duplicates, since the same run may rightly occur
// twice in a log. Two parts of 1 and 7 events give 8, the expected log of one plain installation.
Events concat(std::initializer_list<Events> parts) {
  Events all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Compares only the last path component and ignores the status, so redirects, partial answers and
// repeated requests for the same file each count.
std::size_t requestsFor(const std::vector<AccessLogEntry>& log, const std::string& name) {
  std::size_t count = 0;
  for (const auto& entry : log) {
    count += fs::path(entry.path).filename() == name ? 1 : 0;
  }
  return count;
}

// Whether the installer's standard error comes to hold `text` within the wait.
bool errorOutputShows(const InstallerRun& run, const std::string& text) {
  // The output is read afresh on each try, because the process may still be running and writing
  // when this is called.
  return eventually([&] { return run.error().find(text) != std::string::npos; });
}

// Drives the in-process installer: its timers and signals need this thread's event loop, so
// waiting for it by any blocking means would stop the very work being waited for.
template <typename Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
  return runEventsUntil(done, timeout);
}

// Prints the longest main-thread step of a phase (and records it with the test's results).
void reportWorstStep(std::chrono::milliseconds worst, const std::string& phase) {
  std::printf("worst main-thread step, %s: %lld ms\n", phase.c_str(),
              static_cast<long long>(worst.count()));
  // Spaces become underscores to make one attribute-like key: phase "start-up" keeps its hyphen,
  // while "attempt to the first download progress" ends in
  // "attempt_to_the_first_download_progress".
  std::string property = "worstMainThreadStepMilliseconds_" + phase;
  std::replace(property.begin(), property.end(), ' ', '_');
  testing::Test::RecordProperty(property, static_cast<int>(worst.count()));
}

// Reads the watchdog without restarting it, so a later report without a restart between still
// covers the earlier steps.
void reportWorstStep(const MainThreadWatchdog& watchdog, const std::string& phase) {
  reportWorstStep(watchdog.worstStep(), phase);
}

// The longest main-thread step of the phase up to the first download progress, taken as the
// delegate shows that progress.
class FirstProgress {
 public:
  // Make this after the delegate and before the event loop runs again, or the first progress may
  // pass unseen. The handler keeps a reference to the watchdog, which must therefore outlive this
  // object.
  FirstProgress(TalvoInstaller::AppDelegate& delegate, const MainThreadWatchdog& watchdog) {
    QObject::connect(&delegate, &TalvoInstaller::AppDelegate::downloadProgressShown, &context_,
                     [this, &watchdog] {
                       // Only the first signal is taken. Later ones would add steps from the rest
                       // of the download and the installation to the figure.
                       if (!worstStep_) {
                         worstStep_ = watchdog.worstStep();
                       }
                     });
  }
  // Prints it; a phase that showed no progress is reported as missing.
  void report(const std::string& phase) const {
    // An empty value means that the signal never came. That fails the test without ending it, so
    // the checks after it still run.
    if (worstStep_) {
      reportWorstStep(*worstStep_, phase + " to the first download progress");
    } else {
      ADD_FAILURE() << phase << " showed no download progress";
    }
  }

 private:
  // The receiver context of the connection: when it is destroyed the connection goes too, so the
  // delegate cannot call into a dead object.
  QObject context_;
  std::optional<std::chrono::milliseconds> worstStep_;
};

// Runs until the window is up, reporting the start-up's longest step (which includes building
// the window and starting the media framework), and begins measuring the attempt.
bool untilTheWindowIsUp(EndToEndHost& host, MainThreadWatchdog& watchdog) {
  // A wait that times out is still reported and the watchdog still restarted; the caller has to
  // assert the result before it uses the window.
  const bool up = runUntil([&] { return host.delegate->window() != nullptr; });
  reportWorstStep(watchdog, "start-up");
  watchdog.restart();
  return up;
}

TEST(EndToEnd, FirstInstall) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("installer"), 0);

  EXPECT_EQ(host.events(), concat({{"installer_opened"}, installed}));
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  // The application is a process of its own and may record its launch only after the installer has
  // exited, hence the wait.
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0"}; }));
  EXPECT_FALSE(fs::exists(host.cache() / host.cachedImageName("2.0.0")));
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  EXPECT_TRUE(host.attachedVolumes().empty());
}

// Asked through its logging category, the installer logs the longest main-thread step of its
// start-up and then of the attempt up to the first download progress, once each.
TEST(EndToEnd, TheInstallerLogsItsLongestMainThreadStepsWhenAsked) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  auto run =
      host.startInstaller("installer", {}, {{"QT_LOGGING_RULES", "talvo.mainthread.debug=true"}});
  ASSERT_EQ(run->waitForExit(std::chrono::minutes(2)), 0) << run->error();
  const std::string error = run->error();
  // The phase is captured up to the colon, and the closing newline makes a line count only when it
  // was written whole.
  const std::regex line("longest main-thread step, ([a-z -]+): [0-9]+ ms\n");
  std::vector<std::string> phases;
  for (auto match = std::sregex_iterator(error.begin(), error.end(), line);
       match != std::sregex_iterator(); ++match) {
    phases.push_back((*match)[1]);
  }
  // Comparing the whole list checks the order and also that neither phase is logged twice.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"start-up", "attempt to the first download progress"}))
      << error;
  EXPECT_EQ(host.events(), concat({{"installer_opened"}, installed}));
}

// A system on which GStreamer finds no plugins: the window comes up (with the drawn welcome
// page, since no player is made) and the installation goes on to its end.
TEST(EndToEnd, WithoutMediaPluginsTheWindowShowsAndTheInstallationCompletes) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  // An empty folder takes the place of both plugin paths, and the registry gets a file of its own.
  // Otherwise GStreamer could take plugins from the user's registry cache.
  const fs::path plugins = host.directory / "no-gstreamer-plugins";
  fs::create_directories(plugins);
  auto run =
      host.startInstaller("installer", {},
                          {{"GST_PLUGIN_SYSTEM_PATH_1_0", plugins.string()},
                           {"GST_PLUGIN_PATH_1_0", plugins.string()},
                           {"GST_REGISTRY_1_0", (host.directory / "registry.bin").string()}});
  ASSERT_EQ(run->waitForExit(std::chrono::minutes(2)), 0) << run->error();
  // The offscreen platform reports the raise of a shown window.
  EXPECT_NE(run->error().find("raise()"), std::string::npos) << run->error();
  EXPECT_EQ(run->error().find("CRITICAL"), std::string::npos) << run->error();
  EXPECT_EQ(host.events(), concat({{"installer_opened"}, installed}));
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0"}; }));
}

// The second run finds a copy that verifies and no pending marker, so it opens that copy without
// asking the server for a release.
TEST(EndToEnd, ACurrentCopyIsOpenedWithNoWindowAndNoRequest) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("first"), 0);
  // Waiting for the first launch here separates it from the second run, whose launch is then the
  // one that brings the list to two.
  ASSERT_TRUE(eventually([&] { return host.launches().size() == 1; }));
  const auto requestsBefore = host.requests().size();

  auto second = host.startInstaller("second");
  ASSERT_EQ(second->waitForExit(std::chrono::minutes(1)), 0);
  EXPECT_EQ(host.events(),
            concat({{"installer_opened"}, installed, {"installer_opened", "existing_app_opened"}}));
  EXPECT_EQ(host.requests().size(), requestsBefore);
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0", "2.0.0"}; }));
  // Showing the window would have raised it, which the offscreen platform reports.
  EXPECT_EQ(second->error().find("raise()"), std::string::npos) << second->error();
}

// The marker is what makes each later run fetch the feed: without it the verifying older copy
// would simply be opened. Each publish comes before its run, so the versions go 1.0.0, 2.0.0,
// 3.0.0.
TEST(EndToEnd, UpdatesThroughAPendingMarkerTwice) {
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("install-1"), 0);
  ASSERT_EQ(host.installedVersion(), "1.0.0");

  host.publish("2.0.0");
  host.leavePendingMarker();
  ASSERT_EQ(host.runInstaller("update-2"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");

  host.publish("3.0.0");
  host.leavePendingMarker();
  ASSERT_EQ(host.runInstaller("update-3"), 0);
  EXPECT_EQ(host.installedVersion(), "3.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());

  // An update logs the full installation after two opening events, so the three runs give 8, 9 and
  // 9 events.
  const Events update = concat({{"installer_opened", "pending_install_resumed"}, installed});
  EXPECT_EQ(host.events(), concat({{"installer_opened"}, installed, update, update}));
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"1.0.0", "2.0.0", "3.0.0"}; }));
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  // Beside the application only the hidden staging folders of the updates remain, which the next
  // runs settle; the first update's did not keep the second from going through.
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "Talvo.app" || name.starts_with(".talvo-install-")) << name;
  }
}

TEST(EndToEnd, ADamagedCopyIsReplacedByATrustedOneAndNotOpened) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("install"), 0);
  ASSERT_TRUE(eventually([&] { return host.launches().size() == 1; }));
  const fs::path info = host.applications() / "Talvo.app" / "Contents" / "Info.plist";
  // Write permission is added first because the installed file may be read-only to its owner.
  fs::permissions(info, fs::perms::owner_write, fs::perm_options::add);
  TalvoTest::writeFile(info, TalvoTest::readFile(info) + "\n<!-- changed -->\n");
  // Makes sure that the edit really broke verification; if it had not, the repair run would open
  // the copy and prove nothing.
  ASSERT_FALSE(host.installedCopyVerifies());

  ASSERT_EQ(host.runInstaller("repair"), 0);
  EXPECT_TRUE(host.installedCopyVerifies());
  ASSERT_EQ(host.runInstaller("after"), 0);
  // The repair run logs a full installation with neither "existing_app_opened" nor
  // "pending_install_resumed": the failed verification alone leads to it. The third run then
  // accepts the repaired copy.
  EXPECT_EQ(host.events(), concat({{"installer_opened"},
                                   installed,
                                   {"installer_opened"},
                                   installed,
                                   {"installer_opened", "existing_app_opened"}}));
  // The damaged copy never ran: two launches from the trusted copy after the first install.
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0", "2.0.0", "2.0.0"}; }));
}

TEST(EndToEnd, ClosedDuringTheDownloadTheNextRunResumesWithARange) {
  EndToEndHost host;
  host.publish("2.0.0");
  // Slow enough to be closed halfway.
  host.startServer("    location /desktop/mac/ { limit_rate 512k; }");
  // Before the watchdog starts: naming the cached image hashes the whole image on this thread.
  const std::int64_t imageSize =
      static_cast<std::int64_t>(fs::file_size(host.servedImage("2.0.0")));
  // The download grows under the image's cache name, so the size of this file tells how far it has
  // come.
  const fs::path partial = host.cache() / host.cachedImageName("2.0.0");
  MainThreadWatchdog watchdog;
  host.makeDelegate().applicationDidFinishLaunching();
  const FirstProgress firstProgress(*host.delegate, watchdog);
  ASSERT_TRUE(untilTheWindowIsUp(host, watchdog));
  // Existence is tested first because file_size throws for a missing file. With an image of
  // 8,000,000 bytes the wait ends at the first size seen above 2,000,000, well before the end.
  ASSERT_TRUE(runUntil([&] {
    return fs::exists(partial) && static_cast<std::int64_t>(fs::file_size(partial)) > imageSize / 4;
  }));
  // The close is refused for the moment: the window shows the saving message while the download is
  // stopped, and termination follows later through the event loop.
  EXPECT_FALSE(host.delegate->windowShouldClose());
  EXPECT_EQ(host.delegate->window()->label()->text(),
            QString::fromStdString(host.strings.text(InstallerMessage::saving)));
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  firstProgress.report("attempt");
  reportWorstStep(watchdog, "attempt");
  EXPECT_FALSE(host.delegate->window()->action()->isVisible());
  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "manifest_resolved", "payload_started", "cancelled"}));
  // Measured only after termination, when the file no longer grows. The resumed request has to
  // start at exactly this byte.
  const auto kept = static_cast<std::int64_t>(fs::file_size(partial));
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, imageSize);
  // The in-process installer is destroyed before the next one starts as a process, so the two do
  // not meet over the same cache.
  host.delegate.reset();

  // Restarted without the rate limit, so the rest of the image arrives at full speed.
  host.startServer();
  ASSERT_EQ(host.runInstaller("resume"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_EQ(host.events(), concat({{"installer_opened", "manifest_resolved", "payload_started",
                                    "cancelled", "installer_opened", "pending_install_resumed"},
                                   installed}));
  host.expectTheLastRequestResumed("2.0.0", kept);
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0"}; }));
}

TEST(EndToEnd, ATamperedImageIsRefusedAndNothingIsInstalledOrAttached) {
  EndToEndHost host;
  host.publish("2.0.0");
  const fs::path image = host.servedImage("2.0.0");
  std::string bytes = TalvoTest::readFile(image);
  // Flips the lowest bit of the middle byte, for example 0x40 to 0x41. The length stays the same,
  // so only a check of the content can tell. This comes after publish, so the feed still describes
  // the original image.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  TalvoTest::writeFile(image, bytes);
  host.startServer();
  auto run = host.startInstaller("installer");
  ASSERT_TRUE(lastEventBecomes(host, "installer_failed", std::chrono::minutes(2)));
  // An empty result means that the process is still running after half a second, which is why it
  // has to be killed below.
  EXPECT_FALSE(run->waitForExit(std::chrono::milliseconds(500)).has_value())
      << "the installer waits for Retry";
  EXPECT_TRUE(errorOutputShows(*run, "Installer failed: ")) << run->error();
  run->kill();
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started",
                                   "installer_failed"}));
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
  EXPECT_TRUE(host.attachedVolumes().empty());
  EXPECT_TRUE(host.launches().empty());
}

TEST(EndToEnd, ARedirectOutsideTheAllowedHostsIsRefused) {
  EndToEndHost host;
  host.publish("2.0.0");
  const std::string name = host.servedImage("2.0.0").filename();
  // The exact-match location covers this image alone, so the feed is still served and the run gets
  // as far as the download.
  host.startServer("    location = /desktop/mac/" + name +
                   " { return 302 https://elsewhere.example/" + name + "; }");
  auto run = host.startInstaller("installer");
  ASSERT_TRUE(lastEventBecomes(host, "installer_failed", std::chrono::minutes(2)));
  run->kill();
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started",
                                   "installer_failed"}));
  for (const auto& entry : host.requests()) {
    if (fs::path(entry.path).filename() == name) {
      EXPECT_EQ(entry.status, 302);
    }
  }
  // Keeps the loop above from passing on an empty set: the image must have been requested at least
  // once.
  EXPECT_GE(requestsFor(host.requests(), name), 1u);
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
}

TEST(EndToEnd, StartedFromItsOwnImageItEjectsThatImageAfterQuitting) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  // The installer's image, as users download it.
  const fs::path folder = host.directory / "installer-image";
  // ditto carries over resource forks, extended attributes and access lists, so that the bundle in
  // the image matches the built one.
  auto copied = TalvoTest::runTool(
      host.system.ditto,
      {"--rsrc", "--extattr", "--acl", TALVO_E2E_BUNDLE, (folder / "TalvoInstaller.app").string()});
  ASSERT_EQ(copied.status, 0) << copied.error;
  const fs::path image = host.directory / "TalvoInstaller.dmg";
  auto created = TalvoTest::runTool(
      host.system.hdiutil,
      {"create", "-srcfolder", folder.string(), "-volname", "Talvo Installer", image.string()});
  ASSERT_EQ(created.status, 0) << created.error;
  auto attached = TalvoTest::runTool(
      host.system.hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  ASSERT_EQ(attached.status, 0) << attached.error;
  const auto volumes = host.attachedVolumes();
  // With exactly one volume attached, its mount point must be the installer's image, and the
  // program is started from there.
  ASSERT_EQ(volumes.size(), 1u);

  auto run = host.startInstaller("installer", fs::path(volumes[0]) / "TalvoInstaller.app" /
                                                  "Contents" / "MacOS" / "TalvoInstaller");
  ASSERT_EQ(run->waitForExit(std::chrono::minutes(2)), 0) << run->error();
  EXPECT_EQ(host.events(), concat({{"installer_opened"}, installed}));
  EXPECT_TRUE(host.installedCopyVerifies());
  // The eject can only finish once the program on the volume has ended, so it is awaited after the
  // exit.
  EXPECT_TRUE(eventually([&] { return host.attachedVolumes().empty(); }, std::chrono::seconds(30)))
      << "the installer's image is still attached";
  EXPECT_FALSE(fs::exists(volumes[0]));
}

TEST(EndToEnd, ASecondInstallerEndsAtOnceAndLeavesTheFirstAlone) {
  EndToEndHost host;
  host.publish("2.0.0");
  // The low rate keeps the first installer downloading while the second starts and ends.
  host.startServer("    location /desktop/mac/ { limit_rate 64k; }");
  auto first = host.startInstaller("first");
  ASSERT_TRUE(lastEventBecomes(host, "payload_started"));
  auto second = host.startInstaller("second");
  // It reaches the first, which brings its window to the front, and ends without a box.
  const auto status = second->waitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << second->error();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(errorOutputShows(*second, "Installer already running")) << second->error();
  EXPECT_EQ(second->error().find("Installer startup failed"), std::string::npos) << second->error();
  // The second installer adds nothing to the shared log, not even "installer_opened".
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started"}));
  EXPECT_FALSE(first->waitForExit(std::chrono::milliseconds(100)).has_value());
  first->kill();
}

TEST(EndToEnd, AReleaseForANewerSystemIsRefusedBeforeItsImageIsFetched) {
  EndToEndHost host;
  // Gives the platform root system version 11.7, below the 12.0 that publish sets as the default
  // minimum. It has to be in place before the installer starts.
  TalvoTest::preparePlatformRoot(suite().platformRoot, suite().releases->anchor(), "11.7");
  host.publish("2.0.0");
  host.startServer();
  auto run = host.startInstaller("installer");
  ASSERT_TRUE(lastEventBecomes(host, "installer_failed"));
  EXPECT_TRUE(errorOutputShows(*run, "Installer failed: This macOS version is not supported"))
      << run->error();
  run->kill();
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "installer_failed"}));
  // The refusal rests on the feed alone: "payload_started" is missing from the events and the
  // image was never requested.
  EXPECT_EQ(requestsFor(host.requests(), host.servedImage("2.0.0").filename()), 0u);
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
}

// No server runs at first, so the first attempt ends in a network error. The retry then goes on in
// the same delegate.
TEST(EndToEnd, RetryAfterTheServerCameBack) {
  EndToEndHost host;
  host.publish("2.0.0");
  MainThreadWatchdog watchdog;
  host.makeDelegate().applicationDidFinishLaunching();
  const FirstProgress firstProgress(*host.delegate, watchdog);
  ASSERT_TRUE(untilTheWindowIsUp(host, watchdog));
  QPushButton* retry = nullptr;
  ASSERT_TRUE(runUntil([&] {
    // The button is taken only once the attempt is no longer active, so a button shown during the
    // attempt is not mistaken for Retry.
    if (host.delegate->window() && !host.delegate->isActive()) {
      retry = host.delegate->window()->action();
    }
    return retry && retry->isVisible();
  }));
  EXPECT_EQ(host.delegate->window()->label()->text(),
            QString::fromStdString(host.strings.text(InstallerMessage::network_error)));

  host.startServer();
  // Starting the server is this test's work on the main thread, not the installer's.
  watchdog.skipUntilNow();
  retry->click();
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  // The figures span both the failed attempt and the retried one, since the watchdog is not
  // restarted between them. Progress can only come from the second, as the first had no server.
  firstProgress.report("attempts");
  reportWorstStep(watchdog, "attempts");
  // "installer_opened" occurs once, because the retry starts a new attempt and not a new run.
  EXPECT_EQ(host.events(), concat({{"installer_opened", "installer_failed"}, installed}));
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_TRUE(eventually([&] { return host.launches() == Versions{"2.0.0"}; }));
}

}  // namespace
}  // namespace EndToEnd
