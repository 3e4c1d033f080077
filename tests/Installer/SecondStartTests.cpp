// A second installer started while one runs: it reaches the first through the channel beside the
// lock, which brings the first one's window to the front, and ends without a box; a first one
// that cannot be reached leaves a box that ends with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "InstallerTestHost.hpp"
#include "TalvoInstaller/InstanceChannel.hpp"
#include "TalvoInstaller/InstanceLock.hpp"
#include "support/TestNames.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;
using TalvoInstaller::activateRunningInstaller;
using TalvoInstaller::instanceChannelPath;

// Long enough for any answer that comes; the cases that expect none wait `noAnswer`.
constexpr auto answered = std::chrono::seconds(10);
constexpr auto noAnswer = std::chrono::milliseconds(200);

// A socket bound at `path` (not yet listening).
Platform::FileDescriptor boundSocket(const fs::path& path) {
  Platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  return socket;
}

// A process of the test that listens at a socket and answers each caller with `answer`
// (nothing when empty), after taking the identity `uid` (none: the test's own) before it
// listens. It ends with this object.
class FakeHolder {
 public:
  FakeHolder(const fs::path& path, std::string answer, std::optional<uid_t> uid = std::nullopt) {
    auto socket = boundSocket(path);
    pid_ = ::fork();
    if (pid_ == 0) {
      if ((uid && ::setuid(*uid) != 0) || ::listen(socket.get(), 8) != 0) {
        ::_exit(1);
      }
      for (;;) {
        const int caller = ::accept(socket.get(), nullptr, nullptr);
        if (caller >= 0) {
          if (!answer.empty()) {
            [[maybe_unused]] auto sent = ::write(caller, answer.data(), answer.size());
          }
          ::close(caller);
        }
      }
    }
    // Listening before the test goes on: a connection that is refused would be tried again.
    while (!listening(path)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FakeHolder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  static bool listening(const fs::path& path) {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
      // Listening sockets are in state 01 with the flag __SO_ACCEPTCON (00010000).
      if (line.find(" 00010000 ") != std::string::npos && line.size() >= path.string().size() &&
          line.ends_with(path.string())) {
        return true;
      }
    }
    return false;
  }
  pid_t pid_ = -1;
};

// What stands at the socket's name, and whether a second start believes it has reached the
// running installer.
struct ChannelCase {
  const char* what;
  bool reached;
  bool needsRoot;
  // Plants what stands at `path`; what it returns lives until the call is over.
  std::function<std::shared_ptr<void>(const fs::path& path)> plant;
};

void PrintTo(const ChannelCase& row, std::ostream* out) {
  *out << row.what;
}

class WhatAnswersAtTheChannel : public ::testing::TestWithParam<ChannelCase> {};

// Only a process of this user listening at a socket of this user, with the whole answer, counts
// as the running installer reached.
TEST_P(WhatAnswersAtTheChannel, IsTheRunningInstallerOnlyWhenItIsThisUsersAndAnswersInFull) {
  const ChannelCase& row = GetParam();
  if (row.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "another account's socket takes root to make";
  }
  TalvoTest::TemporaryDirectory cache{"talvo-channel"};
  const auto held = row.plant(instanceChannelPath(cache.path()));
  EXPECT_EQ(activateRunningInstaller(cache.path(), row.reached ? answered : noAnswer), row.reached);
}

INSTANTIATE_TEST_SUITE_P(
    SecondStart, WhatAnswersAtTheChannel,
    ::testing::Values(
        ChannelCase{"nothing at the name", false, false, [](const fs::path&) { return nullptr; }},
        ChannelCase{"a regular file", false, false,
                    [](const fs::path& path) {
                      TalvoTest::writeFile(path, "activated\n");
                      return nullptr;
                    }},
        ChannelCase{"a socket nobody listens on", false, false,
                    [](const fs::path& path) {
                      return std::make_shared<Platform::FileDescriptor>(boundSocket(path));
                    }},
        ChannelCase{"a listener that never answers", false, false,
                    [](const fs::path& path) {
                      auto socket = std::make_shared<Platform::FileDescriptor>(boundSocket(path));
                      ::listen(socket->get(), 8);
                      return socket;
                    }},
        ChannelCase{"a listener with another answer", false, false,
                    [](const fs::path& path) {
                      return std::make_shared<FakeHolder>(path, "activated\nand more\n");
                    }},
        ChannelCase{"a listener that closes without an answer", false, false,
                    [](const fs::path& path) { return std::make_shared<FakeHolder>(path, ""); }},
        ChannelCase{
            "a listener with a part of the answer", false, false,
            [](const fs::path& path) { return std::make_shared<FakeHolder>(path, "activ"); }},
        ChannelCase{
            "the right answer from a process of this account", true, false,
            [](const fs::path& path) { return std::make_shared<FakeHolder>(path, "activated\n"); }},
        ChannelCase{"the right answer from a process of another account", false, true,
                    [](const fs::path& path) {
                      return std::make_shared<FakeHolder>(path, "activated\n", 4242);
                    }},
        ChannelCase{"the right answer at a socket another account owns", false, true,
                    [](const fs::path& path) {
                      auto holder = std::make_shared<FakeHolder>(path, "activated\n");
                      EXPECT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
                      return holder;
                    }}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

// Asks the running installer in `cache` from another thread while this one runs the event loop,
// as a second installer process would.
bool activateFromAnotherThread(const fs::path& cache) {
  auto asked =
      std::async(std::launch::async, [cache] { return activateRunningInstaller(cache, answered); });
  EXPECT_TRUE(runUntil(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

// A second start that is itself asked to end (a signal, Qt's quit) does not wait out its
// question: with an hour to wait for a listener that never answers, it still returns.
TEST(SecondStart, AQuestionGivenUpEndsBeforeItsTime) {
  TalvoTest::TemporaryDirectory cache{"talvo-channel"};
  auto socket = boundSocket(instanceChannelPath(cache.path()));
  ASSERT_EQ(::listen(socket.get(), 8), 0);
  std::atomic<bool> givenUp = false;
  auto asked = std::async(std::launch::async, [&] {
    return activateRunningInstaller(cache.path(), std::chrono::hours(1),
                                    [&] { return givenUp.load(); });
  });
  givenUp = true;
  EXPECT_FALSE(asked.get());
}

TEST(SecondStart, TheChannelAnswersEachCallerAndGoesWithItsSocket) {
  TalvoTest::TemporaryDirectory cache{"talvo-channel"};
  const fs::path path = instanceChannelPath(cache.path());
  // A socket an earlier holder left behind is no obstacle.
  const auto leftover = boundSocket(path);
  int activations = 0;
  {
    TalvoInstaller::InstanceChannel channel(cache.path(), [&] { ++activations; });
    EXPECT_TRUE(activateFromAnotherThread(cache.path()));
    EXPECT_TRUE(activateFromAnotherThread(cache.path()));
    EXPECT_EQ(activations, 2);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_FALSE(activateRunningInstaller(cache.path(), noAnswer));
}

TEST(SecondStart, AChannelWhosePathIsLongerThanASocketAddressIsReachedAllTheSame) {
  TalvoTest::TemporaryDirectory base{"talvo-channel"};
  const fs::path cache = base.path() / std::string(120, 'c');
  fs::create_directories(cache);
  int activations = 0;
  TalvoInstaller::InstanceChannel channel(cache, [&] { ++activations; });
  EXPECT_TRUE(activateFromAnotherThread(cache));
  EXPECT_EQ(activations, 1);
}

// How the first installer's window is out of sight when the second start comes.
struct OutOfSight {
  const char* what;
  std::function<void(QWidget& window)> put;
};

void PrintTo(const OutOfSight& row, std::ostream* out) {
  *out << row.what;
}

class ASecondStart : public ::testing::TestWithParam<OutOfSight> {};

// The first installer shows an error, its window out of sight: a second start brings it back to
// the front, shows nothing, records nothing and ends.
TEST_P(ASecondStart, BringsTheFirstInstallersWindowToTheFrontAndEndsWithoutABox) {
  InstallerHost host;
  fs::create_directories(host.applications() / "Talvo.app/Contents");  // the search fails
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.delegate->window() && !host.delegate->isActive(); }));
  auto* window = host.delegate->window();
  GetParam().put(*window);
  const Events firstEvents = host.events();

  TalvoInstaller::AppDelegate second(host.config(), host.environment(), host.strings);
  second.applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_EQ(second.window(), nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->isMinimized());
  EXPECT_EQ(host.events(), firstEvents);

  // Once the first one has gone, a new installer takes the lock at once.
  host.delegate.reset();
  TalvoInstaller::AppDelegate third(host.config(), host.environment(), host.strings);
  third.applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return third.window() && !third.isActive(); }));
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_EQ(host.events().size(), firstEvents.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(SecondStart, ASecondStart,
                         ::testing::Values(OutOfSight{"hidden",
                                                      [](QWidget& window) { window.hide(); }},
                                           OutOfSight{"minimised",
                                                      [](QWidget& window) {
                                                        window.setWindowState(Qt::WindowMinimized);
                                                        ASSERT_TRUE(window.isMinimized());
                                                      }}),
                         [](const auto& info) { return TalvoTest::testName(info.param.what); });

// The lock held by a process that does not answer (here the test itself): the second start shows
// the generic message in a box that ends by itself once the lock is let go.
TEST(SecondStart, AFirstInstallerThatCannotBeReachedLeavesABoxThatEndsWithIt) {
  InstallerHost host;
  fs::create_directories(host.cache());
  auto held = std::make_optional(TalvoInstaller::InstanceLock::acquire(host.cache()));
  auto environment = host.environment();
  environment.reachRunningInstaller = noAnswer;
  TalvoInstaller::AppDelegate second(host.config(), environment, host.strings);

  testing::internal::CaptureStderr();
  second.applicationDidFinishLaunching();
  const bool alerted = runUntil([&] { return !host.alerts.empty(); });
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(alerted);
  EXPECT_EQ(host.alerts[0],
            QString::fromStdString(host.text(InstallerCore::InstallerMessage::generic_error)));
  EXPECT_NE(log.find("Another Talvo installer is already running"), std::string::npos) << log;
  EXPECT_EQ(host.terminations, 1);
  EXPECT_TRUE(host.events().empty());

  ASSERT_TRUE(host.alertOver);
  EXPECT_FALSE(host.alertOver());
  held.reset();
  EXPECT_TRUE(host.alertOver());
}

}  // namespace
}  // namespace InstallerTest
