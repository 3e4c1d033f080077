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

}  // namespace
}  // namespace EndToEnd
