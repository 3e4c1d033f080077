// What is already in the Applications folder, as the real installer process meets it: another
// account's genuine copy in a folder shared with it is never opened, and a Talvo left running
// after its bundle was removed keeps the next run from installing a second one beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "EndToEndHost.hpp"
#include "Platform/FileIO.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

constexpr uid_t otherAccount = 4242;
constexpr uid_t nobody = 65534;

void chownTree(const fs::path& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
  }
}

// The events of the one event log below `cache` (the installer's private cache is named by its
// identifier), empty when there is none yet.
std::vector<std::string> eventsBelow(const fs::path& cache) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(cache, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == "events.jsonl") {
      return TalvoTest::loggedEvents(it->path());
    }
  }
  return {};
}

// The events of the installer's last run (from its last "installer_opened").
std::vector<std::string> lastRun(const std::vector<std::string>& events) {
  auto start = std::find(events.rbegin(), events.rend(), "installer_opened");
  return start == events.rend() ? events : std::vector<std::string>(start.base() - 1, events.end());
}

// The pid of the last launch of the sample application from `applications`.
std::optional<pid_t> lastLaunchedPid(const fs::path& applications) {
  std::ifstream log(suite().home / ".talvo-sample" / "launches.jsonl");
  std::optional<pid_t> pid;
  for (std::string line; std::getline(log, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() &&
        record.value("executable", "").rfind(applications.string() + "/", 0) == 0 &&
        record.contains("pid")) {
      pid = record["pid"].get<pid_t>();
    }
  }
  return pid;
}

// As root, who may remove what another account left: the copy that account put into a sticky
// folder open to everyone is installed over, not opened, and the release is what runs.
TEST(InstalledCopy, AnotherAccountsGenuineCopyInASharedFolderIsInstalledOverNotOpened) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to another account takes root";
  }
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("install-1"), 0);
  host.waitForTheApplicationToQuit();
  ASSERT_EQ(host.launches(), std::vector<std::string>{"1.0.0"});
  chownTree(host.applications() / "Talvo.app", otherAccount);
  ASSERT_EQ(::chmod(host.applications().c_str(), 01777), 0);

  host.publish("2.0.0");
  ASSERT_EQ(host.runInstaller("beside-another-accounts-copy"), 0);
  const auto run = lastRun(host.events());
  EXPECT_EQ(std::count(run.begin(), run.end(), "existing_app_opened"), 0);
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), "app_opened");
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  struct stat status {};
  ASSERT_EQ(::stat((host.applications() / "Talvo.app").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0U);
  EXPECT_TRUE(eventually([&] {
    return host.launches() == std::vector<std::string>{"1.0.0", "2.0.0"};
  }));
}

// As a user without privileges, whose Applications folder is sticky and open to everyone: another
// account's genuine copy there is neither opened nor run, and since this user cannot move it the
// attempt ends in the permission message.
TEST(InstalledCopy, AnotherAccountsGenuineCopyIsNeverRunByAUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to other accounts takes root";
  }
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("genuine-copy"), 0);
  host.waitForTheApplicationToQuit();

  // The user's own home, caches and platform root, reachable through the test's folders.
  for (auto folder = host.directory.path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    ASSERT_EQ(::chmod(folder.c_str(), (status.st_mode & 07777) | 0111), 0) << folder;
  }
  ASSERT_EQ(::chmod(TALVO_E2E_CA_FILE, 0644), 0);
  const auto home = host.directory / "user";
  const auto platform = host.directory / "user-platform";
  for (const auto& folder : {home / ".cache", home / ".config", home / ".local/share",
                             home / ".local/state", home / "runtime"}) {
    fs::create_directories(folder);
  }
  TalvoTest::preparePlatformRoot(platform, suite().releases->anchor(), "15.0");
  chownTree(home, nobody);
  chownTree(platform, nobody);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((home / "runtime").c_str(), 0700), 0);
  // The shared folder, root's, and in it the other account's copy of the genuine release.
  const auto applications = home / "Applications";
  fs::create_directory(applications);
  ASSERT_EQ(::chmod(applications.c_str(), 01777), 0);
  const auto copied = TalvoTest::runTool(
      "/bin/cp", {"-a", (host.applications() / "Talvo.app").string(), applications.string()});
  ASSERT_EQ(copied.status, 0) << copied.error;
  chownTree(applications / "Talvo.app", otherAccount);

  host.publish("2.0.0");
  InstallerRun run("/usr/bin/setpriv",
                   {"--reuid=" + std::to_string(nobody), "--regid=" + std::to_string(nobody),
                    "--clear-groups", host.installer().string()},
                   {{"HOME", home.string()},
                    {"XDG_CACHE_HOME", (home / ".cache").string()},
                    {"XDG_CONFIG_HOME", (home / ".config").string()},
                    {"XDG_DATA_HOME", (home / ".local/share").string()},
                    {"XDG_STATE_HOME", (home / ".local/state").string()},
                    {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                    {"TALVO_PLATFORM_ROOT", platform.string()},
                    {"TALVO_SAMPLE_QUIT_AFTER", "60"}},
                   host.directory / "logs", "as-a-user");
  const bool failed = eventually([&] {
    const auto events = eventsBelow(home / ".cache");
    return !events.empty() &&
           (events.back() == "installer_failed" || events.back() == "existing_app_opened");
  });
  run.signal(SIGTERM);
  ASSERT_TRUE(run.waitForExit(std::chrono::seconds(30))) << run.error();
  EXPECT_TRUE(failed) << run.error();
  const auto events = eventsBelow(home / ".cache");
  EXPECT_EQ(std::count(events.begin(), events.end(), "existing_app_opened"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "app_opened"), 0);
  EXPECT_NE(run.error().find("Installer failed: Applications is not writable"), std::string::npos)
      << run.error();
  EXPECT_FALSE(fs::exists(home / ".talvo-sample")) << "the user ran the other account's program";
  struct stat status {};
  ASSERT_EQ(::stat((applications / "Talvo.app").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, otherAccount);
}

// A Talvo the user left running, its bundle then removed by hand: the next run does not install
// and open a second one beside it, and once it has quit the update goes ahead.
TEST(InstalledCopy, ATalvoRunningFromARemovedBundleBlocksTheNextInstallation) {
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  auto first = host.startInstaller("install-1", {}, {{"TALVO_SAMPLE_QUIT_AFTER", "120"}});
  ASSERT_EQ(first->waitForExit(std::chrono::minutes(2)), 0) << first->error();
  std::optional<pid_t> running;
  ASSERT_TRUE(
      eventually([&] { return (running = lastLaunchedPid(host.applications())).has_value(); }));
  Platform::removeTree(host.applications() / "Talvo.app");
  host.publish("2.0.0");
  auto second = host.startInstaller("beside-a-running-copy");
  const bool failed = eventually([&] {
    const auto events = host.events();
    const auto run = lastRun(events);
    return std::count(events.begin(), events.end(), "installer_opened") == 2 &&
           (run.back() == "installer_failed" || run.back() == "app_opened");
  });
  second->signal(SIGTERM);
  ASSERT_TRUE(second->waitForExit(std::chrono::seconds(30))) << second->error();
  EXPECT_TRUE(failed) << second->error();
  EXPECT_EQ(lastRun(host.events()).back(), "installer_failed");
  EXPECT_NE(second->error().find("Installer failed: Close Talvo after saving your work"),
            std::string::npos)
      << second->error();
  EXPECT_FALSE(host.installedVersion());
  EXPECT_EQ(host.launches(), std::vector<std::string>{"1.0.0"});

  ASSERT_EQ(::kill(*running, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ::kill(*running, 0) != 0; }));
  ASSERT_EQ(host.runInstaller("after-it-quit"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
}

}  // namespace
}  // namespace EndToEnd
