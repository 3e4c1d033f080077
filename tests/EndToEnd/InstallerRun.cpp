/*
 * Runs a program as a child process for tests and tracks it through one pid and one optional
 * status. The constructor builds the environment and argument list, then spawns the child with its
 * streams redirected to files. Waiting polls without blocking through the shared polling helper,
 * while killing blocks until the child is reaped. Either way the status is stored and the pid
 * reset to -1, so later calls leave the process alone.
 */
#include "InstallerRun.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "support/TemporaryDirectory.hpp"

extern char** environ;

namespace EndToEnd {

namespace fs = std::filesystem;

InstallerRun::InstallerRun(const fs::path& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const fs::path& logs, const std::string& name)
    : outputFile_(logs / (name + ".out")), errorFile_(logs / (name + ".err")) {
  fs::create_directories(logs);
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    // Names in the map are dropped here whether replaced or removed, so none appears twice.
    if (!environment.contains(text.substr(0, text.find('=')))) {
      entries.push_back(std::move(text));
    }
  }
  for (const auto& [key, value] : environment) {
    if (!value.empty()) {
      entries.push_back(key + "=" + value);
    }
  }
  std::vector<std::string> argumentTexts{program.string()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  // These pointers borrow the strings' own buffers, so both string vectors must stay unchanged
  // until the spawn.
  std::vector<char*> argv, envp;
  for (auto& text : argumentTexts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  for (auto& text : entries) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reads from standard input meet end of file at once instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const int failed =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program.string());
  }
}

InstallerRun::~InstallerRun() {
  kill();
}

std::optional<int> InstallerRun::waitForExit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) {
    return status_;
  }
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          // An exit with 3 gives 3; an end by SIGTERM (15) gives 143, as shells report it.
          status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          // Once reaped, the pid may be reused by the system, so it must not be signalled again.
          pid_ = -1;
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

void InstallerRun::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
    pid_ = -1;
  }
}

bool InstallerRun::signal(int number) {
  return pid_ > 0 && !status_ && ::kill(pid_, number) == 0;
}

std::string InstallerRun::output() const {
  return fs::exists(outputFile_) ? TalvoTest::readFile(outputFile_) : std::string();
}

std::string InstallerRun::error() const {
  return fs::exists(errorFile_) ? TalvoTest::readFile(errorFile_) : std::string();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tested before the clock, so even a zero timeout tests it once.
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace EndToEnd
