// Every way a person or the system ends the installer, on the built installer as a process: a
// window manager's close on a virtual display, and the termination signals. Each time the
// process is gone within seconds, what it leaves is sound, and the next run carries on from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "EndToEndHost.hpp"
#include "VirtualDisplay.hpp"
#include "support/TestNames.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// Long enough for any of these ends, which take well under a second; a hang fails the test.
constexpr auto endsWithin = std::chrono::seconds(20);

const Events cancelledDownload{"installer_opened", "manifest_resolved", "payload_started",
                               "cancelled"};

// The download of release 2.0.0, slowed down so that it can be interrupted halfway.
struct SlowDownload {
  explicit SlowDownload(EndToEndHost& host)
      : host(host), partial(host.cache() / host.cachedImageName("2.0.0")) {
    host.publish("2.0.0");
    host.startServer("    location /desktop/mac/ { limit_rate 128k; }");
    imageSize = static_cast<std::int64_t>(fs::file_size(host.servedImage("2.0.0")));
  }
  // Whether a quarter of the image has arrived.
  bool underway() const {
    std::error_code error;
    const auto size = fs::file_size(partial, error);
    return !error && static_cast<std::int64_t>(size) > imageSize / 4;
  }
  std::int64_t kept() const { return static_cast<std::int64_t>(fs::file_size(partial)); }

  EndToEndHost& host;
  fs::path partial;
  std::int64_t imageSize = 0;
};

// Prints how long the installer took to be gone after it was asked to end (and records it with
// the test's results); a figure, not a check.
void reportTimeToEnd(std::chrono::steady_clock::time_point asked) {
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  std::printf("gone %lld ms after it was asked to end\n", static_cast<long long>(taken.count()));
  testing::Test::RecordProperty("millisecondsToEnd", static_cast<int>(taken.count()));
}

// The next run, at full speed, asks only for what the interrupted one did not keep, and installs.
void theNextRunResumes(EndToEndHost& host, std::int64_t kept) {
  host.startServer();
  ASSERT_EQ(host.runInstaller("resume"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  host.expectTheLastRequestResumed("2.0.0", kept);
}

TEST(WaysOut, AWindowManagersCloseDuringTheDownloadEndsTheProcessAndTheNextRunResumes) {
  EndToEndHost host;
  SlowDownload download(host);
  VirtualDisplay display(host.directory / "logs");
  auto run =
      host.startInstaller("closed", {}, {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}});
  ASSERT_TRUE(eventually([&] { return download.underway(); })) << run->error();
  ASSERT_TRUE(eventually([&] { return display.closeWindow("Talvo Installer"); }));
  const auto asked = std::chrono::steady_clock::now();

  const auto status = run->waitForExit(endsWithin);
  reportTimeToEnd(asked);
  ASSERT_TRUE(status.has_value()) << "the installer was closed and still runs\n" << run->error();
  EXPECT_EQ(*status, 0) << run->error();
  EXPECT_EQ(host.events(), cancelledDownload);
  const auto kept = download.kept();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, download.imageSize);
  EXPECT_TRUE(fs::exists(host.cache() / "pending-install"));
  theNextRunResumes(host, kept);
}

// The three requests to end that the system sends.
struct Termination {
  int signal;
  std::string name;
};

class TerminationDuringTheDownload : public testing::TestWithParam<Termination> {};

TEST_P(TerminationDuringTheDownload, KeepsWhatArrivedEndsByTheSignalAndTheNextRunResumes) {
  EndToEndHost host;
  SlowDownload download(host);
  auto run = host.startInstaller("signalled", {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(eventually([&] { return download.underway(); })) << run->error();
  ASSERT_TRUE(run->signal(GetParam().signal));
  const auto asked = std::chrono::steady_clock::now();

  const auto status = run->waitForExit(endsWithin);
  reportTimeToEnd(asked);
  ASSERT_TRUE(status.has_value()) << "the installer was asked to end and still runs\n"
                                  << run->error();
  EXPECT_EQ(*status, 128 + GetParam().signal) << run->error();
  EXPECT_EQ(host.events(), cancelledDownload);
  const auto kept = download.kept();
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, download.imageSize);
  theNextRunResumes(host, kept);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationDuringTheDownload,
                         testing::Values(Termination{SIGTERM, "SIGTERM"},
                                         Termination{SIGHUP, "SIGHUP"},
                                         Termination{SIGINT, "SIGINT"}),
                         [](const auto& info) { return info.param.name; });

TEST(WaysOut, SIGTERMWithAnErrorShownEndsTheProcess) {
  EndToEndHost host;
  host.publish("2.0.0");  // and no server: the feed cannot be fetched
  auto run = host.startInstaller("offline", {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  ASSERT_TRUE(lastEventBecomes(host, "installer_failed")) << run->error();
  ASSERT_TRUE(run->signal(SIGTERM));
  const auto status = run->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << run->error();
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_EQ(host.events(), (Events{"installer_opened", "installer_failed"}));
}

TEST(WaysOut, SIGTERMDuringAnUpdatesInstallLeavesAWholeApplicationAndTheNextRunFinishes) {
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("install-1"), 0);
  host.publish("2.0.0");
  host.leavePendingMarker();
  auto run = host.startInstaller("update", {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  // Where a close only beeps, the system's request still ends the installer.
  ASSERT_TRUE(lastEventBecomes(host, "install_started")) << run->error();
  ASSERT_TRUE(run->signal(SIGTERM));
  const auto status = run->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << run->error();
  EXPECT_EQ(*status, 128 + SIGTERM);
  // The old copy or the new one, whole and trusted, never none.
  const auto version = host.installedVersion();
  ASSERT_TRUE(version == "1.0.0" || version == "2.0.0") << version.value_or("none");
  EXPECT_TRUE(host.installedCopyVerifies());

  ASSERT_EQ(host.runInstaller("update-again"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
}

// The pid of the first launch of the sample application from this host's Applications folder.
std::optional<pid_t> launchedPid(const EndToEndHost& host) {
  std::ifstream log(suite().home / ".talvo-sample" / "launches.jsonl");
  const std::string prefix = host.applications().string() + "/";
  for (std::string line; std::getline(log, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("executable", "").rfind(prefix, 0) == 0 &&
        record.contains("pid")) {
      return record["pid"].get<pid_t>();
    }
  }
  return std::nullopt;
}

// A line of /proc/PID/status ("SigBlk", "State"), empty once the process is gone.
std::string processStatus(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

// The installer takes its termination signals on a thread of its own, blocked everywhere else;
// the application it opens must not inherit that: it ends on SIGTERM as any program does.
TEST(WaysOut, TheApplicationTheInstallerOpensAnswersSIGTERM) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  auto run = host.startInstaller(
      "installer", {}, {{"QT_QPA_PLATFORM", "offscreen"}, {"TALVO_SAMPLE_QUIT_AFTER", "120"}});
  ASSERT_EQ(run->waitForExit(std::chrono::minutes(2)), 0) << run->error();
  std::optional<pid_t> pid;
  ASSERT_TRUE(eventually([&] { return (pid = launchedPid(host)).has_value(); }));
  const std::string blocked = processStatus(*pid, "SigBlk");
  ASSERT_FALSE(blocked.empty());
  const auto mask = std::stoull(blocked, nullptr, 16);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EQ((mask >> (signal - 1)) & 1, 0u) << "signal " << signal << " is blocked";
  }
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  const bool gone = eventually([&] {
    const std::string state = processStatus(*pid, "State");
    return state.empty() || state.find('Z') != std::string::npos;
  });
  if (!gone) {
    ::kill(*pid, SIGKILL);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace EndToEnd
