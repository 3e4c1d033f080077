// Termination signals at each rename of an update's swap, sent to a process that runs the
// installation as the installer does. Outside the swap a signal ends the process where it is;
// from the first rename to the end of the swap or of its rollback it waits, so that the
// Applications folder always holds a whole application: the old one or the new one, never none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Installation/TransactionFixture.hpp"
#include "Platform/FileDescriptor.hpp"
#include "support/TestNames.hpp"

extern char** environ;

namespace {

using namespace InstallationTest;

// Bounds every wait on the child: these runs take well under a second each.
constexpr auto deadline = std::chrono::seconds(30);

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The signalled-install program, its standard input and output connected to this test.
class SignalledInstall {
 public:
  explicit SignalledInstall(const fs::path& request) {
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    Platform::FileDescriptor childInput(input[0]), childOutput(output[1]);
    toChild_.reset(input[1]);
    fromChild_.reset(output[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childInput.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, childOutput.get(), 1);
    std::string program = SIGNALLED_INSTALL_PROGRAM, argument = request.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
      throw std::runtime_error("cannot start " + program);
    }
  }
  ~SignalledInstall() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the child's output until it says `line` (true) or ends (false).
  bool says(const std::string& line) {
    for (;;) {
      if (const auto end = output_.find('\n'); end != std::string::npos) {
        const std::string next = output_.substr(0, end);
        output_.erase(0, end + 1);
        if (next == line) {
          return true;
        }
        continue;
      }
      char buffer[256];
      const ssize_t count = ::read(fromChild_.get(), buffer, sizeof buffer);
      if (count <= 0) {
        return false;
      }
      output_.append(buffer, static_cast<std::size_t>(count));
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // Whether a signal sent to the child has been taken by one of its threads (it is no longer
  // pending for the process as a whole).
  bool taken(int number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("ShdPnd:")) {
        return ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) == 0;
      }
    }
    return true;  // gone
  }
  // Lets the child go on from the step it stopped after.
  void carryOn() { (void)::write(toChild_.get(), "\n", 1); }
  // The signal that ended the child within the deadline; 0 when it exited, -1 when it still runs.
  int endingSignal() {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      return -1;
    }
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  Platform::FileDescriptor toChild_, fromChild_;
  std::string output_;
};

struct SignalCase {
  std::string step;                  // the step after which the signal comes
  bool inTheSwap;                    // whether the signal must wait for the swap (or its rollback)
  bool stepFails;                    // the step then fails, and the swap is rolled back
  int signal;                        // SIGTERM, SIGHUP or SIGINT
  std::string version;               // the version in place once the process has gone
  std::optional<std::string> phase;  // the new staging folder's journal then, none if removed
  std::string name;
};

class SignalAtARename : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtARename, LeavesAWholeApplicationAndTheProcessGone) {
  const auto& test = GetParam();
  // A signal's child may die while this test writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  std::set<fs::path> earlier;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    earlier.insert(entry.path());
  }
  const Release next = host.release(version("2.0.0"));
  nlohmann::json request{{"home", host.system.home},
                         {"platformRoot", host.platformRoot()},
                         {"toolsDirectory", fs::path(host.system.hdiutil).parent_path()},
                         {"osVersion", host.system.osVersion},
                         {"applications", host.applications()},
                         {"teamID", host.teamID()},
                         {"bundleID", host.bundleID()},
                         {"image", next.image},
                         {"artifact", next.artifact},
                         {"stopAfter", test.step},
                         {"failThere", test.stepFails}};
  const fs::path requestFile = host.work() / "request.json";
  TalvoTest::writeFile(requestFile, request.dump());

  SignalledInstall install(requestFile);
  ASSERT_TRUE(install.says("reached " + test.step));
  install.signal(test.signal);
  if (test.inTheSwap) {
    // Taken, and held off: the process lives on until the swap is over.
    ASSERT_TRUE(eventually([&] { return install.taken(test.signal); }));
    install.carryOn();
  }
  EXPECT_EQ(install.endingSignal(), test.signal);

  EXPECT_EQ(InstallerCore::ApplicationMetadata::read(host.target()).version, test.version);
  EXPECT_NO_THROW(host.installation().verifyApp(host.target(), test.version));
  std::optional<std::string> phase;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    if (!earlier.contains(entry.path())) {
      phase = journalOf(entry.path())["phase"];
    }
  }
  EXPECT_EQ(phase, test.phase);
}

INSTANTIATE_TEST_SUITE_P(
    Swap, SignalAtARename,
    testing::Values(SignalCase{"copied", false, false, SIGTERM, "1.0.0", "copying", "AfterTheCopy"},
                    SignalCase{"journal replacing", false, false, SIGTERM, "1.0.0", "replacing",
                               "BeforeTheFirstRename"},
                    SignalCase{"previous set aside", true, false, SIGTERM, "2.0.0", "installed",
                               "BetweenTheRenames"},
                    SignalCase{"previous set aside", true, false, SIGHUP, "2.0.0", "installed",
                               "BetweenTheRenamesSIGHUP"},
                    SignalCase{"previous set aside", true, false, SIGINT, "2.0.0", "installed",
                               "BetweenTheRenamesSIGINT"},
                    SignalCase{"copy moved in", true, false, SIGTERM, "2.0.0", "installed",
                               "AfterTheSecondRename"},
                    SignalCase{"journal installed", true, false, SIGTERM, "2.0.0", "installed",
                               "AfterTheLastJournal"},
                    SignalCase{"previous set aside", true, true, SIGTERM, "1.0.0", std::nullopt,
                               "DuringARollbackBetweenTheRenames"},
                    SignalCase{"copy moved in", true, true, SIGTERM, "1.0.0", std::nullopt,
                               "DuringARollbackAfterTheSecondRename"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
