// A machine shared with other accounts: what others run, and what they leave where the installer
// looks, neither hangs the installer nor keeps an update from going ahead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EndToEndHost.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/PropertyList.hpp"
#include "support/HostileFiles.hpp"
#include "support/TestNames.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

// Processes of the test's own, stopped and reaped when it ends.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void add(pid_t pid) { pids_.push_back(pid); }

 private:
  std::vector<pid_t> pids_;
};

// A bundle folder whose Info.plist names `bundleID` and the program Talvo, as a look-alike plants.
fs::path plantBundle(const fs::path& at, const std::string& bundleID) {
  TalvoTest::createFile(
      at / "Contents/Info.plist",
      Platform::PropertyList(Platform::PropertyList::Dictionary{{"CFBundleIdentifier", bundleID},
                                                                {"CFBundleExecutable", "Talvo"}})
          .xml());
  return at / "Contents/MacOS/Talvo";
}

TEST(SharedMachine, LookalikesAndPlantedInfoPlistsKeepNoUpdateFromGoingAhead) {
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(host.runInstaller("install-1"), 0);
  ASSERT_EQ(host.installedVersion(), "1.0.0");
  const std::string bundleID = host.config().bundleID;

  Children children;
  Platform::FileDescriptor sleep(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sleep);
  // `sleep` calling itself Talvo beside an Info.plist with Talvo's identifier: as this user,
  // and, where the test may, as another account.
  const auto named = plantBundle(host.directory / "elsewhere/Talvo.app", bundleID);
  children.add(TalvoTest::startProgram(sleep.get(), {named.string(), "300"}));
  if (::geteuid() == 0) {
    children.add(TalvoTest::startProgram(sleep.get(), {named.string(), "300"}, 4242));
  }
  // This user's programs inside bundles whose Info.plist is a FIFO, a device, a sparse
  // gibibyte or a folder: the installer's running check reads each without waiting.
  for (const auto& planted : TalvoTest::hostileFiles()) {
    const auto bundle = host.directory / "planted" / (TalvoTest::testName(planted.name) + ".app");
    const auto program = bundle / "Contents/MacOS/Talvo";
    TalvoTest::createFile(program, TalvoTest::readFile("/bin/sleep"), 0755);
    planted.plant(bundle / "Contents/Info.plist");
    Platform::FileDescriptor file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    children.add(TalvoTest::startProgram(file.get(), {program.string(), "300"}));
  }

  host.publish("2.0.0");
  host.leavePendingMarker();
  ASSERT_EQ(host.runInstaller("update-2"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  const auto events = host.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "app_opened");
  EXPECT_TRUE(eventually([&] {
    return host.launches() == std::vector<std::string>{"1.0.0", "2.0.0"};
  }));
}

// The installer's tools folder, made writable by anyone and holding tools that leave a mark, as
// another account could make it: the installer runs none of them and says why, and with the
// folder as it was the update goes ahead. Only this installer process sees the planted folder,
// bound over the tools folder in a mount namespace of its own (which takes root).
TEST(SharedMachine, AToolsFolderOthersCanWriteToRunsNothingAndTheNextRunInstalls) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "binding a folder over the tools folder for one process takes root";
  }
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  const fs::path tools = fs::path(TalvoTest::toolPath("hdiutil")).parent_path();
  const auto planted = host.directory / "planted-tools";
  const auto mark = host.directory / "a planted tool ran";
  for (const auto& entry : fs::directory_iterator(tools)) {
    TalvoTest::createFile(planted / entry.path().filename(),
                          "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n", 0755);
  }
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);

  InstallerRun run("/usr/bin/unshare",
                   {"--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount --bind \"$0\" \"$1\" && exec \"$2\"", planted.string(), tools.string(),
                    host.installer().string()},
                   {}, host.directory / "logs", "planted-tools");
  const bool failed = eventually([&] {
    const auto events = host.events();
    return !events.empty() && events.back() == "installer_failed";
  });
  run.signal(SIGTERM);
  ASSERT_TRUE(run.waitForExit(std::chrono::seconds(30))) << run.error();
  EXPECT_TRUE(failed) << run.error();
  EXPECT_FALSE(fs::exists(mark)) << "a tool in a folder others can write to ran";
  EXPECT_NE(run.error().find(tools.string() + " is writable by others than its owner"),
            std::string::npos)
      << run.error();
  EXPECT_FALSE(host.installedVersion());

  ASSERT_EQ(host.runInstaller("tools-as-they-were"), 0);
  EXPECT_EQ(host.installedVersion(), "1.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
}

}  // namespace
}  // namespace EndToEnd
