/*
 * Starts a separate program for an install job and steers it over two pipes, one bringing its
 * report lines back and one carrying the go-ahead byte to it. The constructor writes the job file,
 * spawns the program and opens a pidfd, which wait() polls for the exit. Report bytes gather in
 * pending_, from which nextLine() cuts the lines that readUntil() compares. The ended_ flag
 * records that the child has been reaped: from then on signal() and the destructor leave its pid
 * alone, since the system may give that number to another process.
 */
#include "Installation/StepChild.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/TemporaryDirectory.hpp"

extern char** environ;

namespace InstallationTest {
namespace {

// Far beyond any installation of the small test applications: only a program that hangs
// reaches it.
constexpr std::chrono::seconds deadline{60};

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A pipe whose ends lie above the descriptors the program is given (3 and 4), so that placing
// them there never collides with an end itself.
std::pair<Platform::FileDescriptor, Platform::FileDescriptor> highPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  Platform::FileDescriptor low[2] = {Platform::FileDescriptor(ends[0]),
                                     Platform::FileDescriptor(ends[1])};
  Platform::FileDescriptor high[2];
  for (int i = 0; i < 2; ++i) {
    high[i].reset(::fcntl(low[i].get(), F_DUPFD_CLOEXEC, 10));
    if (!high[i]) {
      fail("fcntl F_DUPFD_CLOEXEC");
    }
  }
  return {std::move(high[0]), std::move(high[1])};
}

// Waits until `descriptor` is readable or the deadline has passed; false for the latter.
bool readableBy(int descriptor, std::chrono::steady_clock::time_point end) {
  for (;;) {
    // The remaining time is worked out anew on each pass, so that interrupted polls cannot extend
    // the wait. The cast drops fractions: with 0.4 ms left the count is 0 and the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // A closed writing end also makes poll return a positive count, so end of file passes as
    // readable and the read() that follows reports it.
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      fail("poll");
    }
  }
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attributes;
  Attributes() { posix_spawnattr_init(&attributes); }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

StepChild::StepChild(const InstallJob& job, const std::filesystem::path& jobFile) {
  TalvoTest::writeFile(jobFile, encodeJob(job));
  auto [reportRead, reportWrite] = highPipe();
  auto [controlRead, controlWrite] = highPipe();

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies placed at 3 and 4 do not carry the close-on-exec flag, so they stay open in the
  // program while the ends they were made from close.
  posix_spawn_file_actions_adddup2(&files.actions, reportWrite.get(), 3);
  posix_spawn_file_actions_adddup2(&files.actions, controlRead.get(), 4);
  // Default handling and an empty mask for every signal, whatever this process has set.
  Attributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  // Without these flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = INSTALL_STEP_PROGRAM;
  const std::string argument = jobFile.string();
  char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                       nullptr};
  const int error = ::posix_spawn(&pid_, program.c_str(), &files.actions, &attributes.attributes,
                                  arguments, environ);
  // posix_spawn returns its error number instead of setting errno, so fail() would not do here.
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program);
  }
  exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!exited_) {
    // The destructor does not run for a constructor that throws, so the child is killed and reaped
    // here; errno is saved first because those calls may overwrite it.
    const int saved = errno;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::system_error(saved, std::generic_category(), "pidfd_open");
  }
  // The other two ends close as the constructor returns. If this process kept the report pipe's
  // writing end, nextLine() would never see end of file.
  reports_ = std::move(reportRead);
  control_ = std::move(controlWrite);
}

StepChild::~StepChild() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> StepChild::nextLine() {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // One read may bring several lines or part of one: with "step a\nst" buffered, this returns
    // "step a" and keeps "st" for the next call.
    if (auto lineFeed = pending_.find('\n'); lineFeed != std::string::npos) {
      std::string line = pending_.substr(0, lineFeed);
      pending_.erase(0, lineFeed + 1);
      return line;
    }
    if (!reports_) {
      return std::nullopt;
    }
    if (!readableBy(reports_.get(), end)) {
      // The child is killed but not reaped here; ended_ stays false, so wait() or the destructor
      // still collects it.
      signal(SIGKILL);
      throw std::runtime_error("the install step program reported nothing for " +
                               std::to_string(deadline.count()) + " s after: " + pending_);
    }
    char buffer[4096];
    const ssize_t count = ::read(reports_.get(), buffer, sizeof buffer);
    if (count < 0 && errno != EINTR) {
      fail("read");
    }
    if (count == 0) {
      reports_.reset();
      // A last line without a line feed is still delivered, once; the next call finds reports_
      // closed and returns nothing.
      if (!pending_.empty()) {
        std::string line = std::move(pending_);
        pending_.clear();
        return line;
      }
    }
    if (count > 0) {
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }
}

bool StepChild::readUntil(const std::string& line, std::vector<std::string>& seen) {
  while (auto next = nextLine()) {
    seen.push_back(*next);
    if (*next == line) {
      return true;
    }
  }
  return false;
}

void StepChild::signal(int number) const {
  if (!ended_) {
    ::kill(pid_, number);
  }
}

bool StepChild::taken(int number) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    bool pending = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("ShdPnd:")) {
        // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so 0000000000004000
        // shifted right by 14 gives 1, still pending.
        pending = ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) != 0;
      }
    }
    if (!pending) {
      return true;
    }
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StepChild::goOn() {
  const char go = '!';
  if (::write(control_.get(), &go, 1) != 1) {
    fail("write to the install step program");
  }
}

Platform::Termination StepChild::wait() {
  // A child can be reaped only once, so later calls get the stored result.
  if (ended_) {
    return termination_;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  if (!readableBy(exited_.get(), end)) {
    signal(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
    throw std::runtime_error("the install step program did not end within " +
                             std::to_string(deadline.count()) + " s");
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) {
    fail("waitpid");
  }
  ended_ = true;
  if (WIFSIGNALED(status)) {
    termination_.reason = Platform::Termination::Reason::uncaughtSignal;
    termination_.status = WTERMSIG(status);
  } else {
    termination_.status = WEXITSTATUS(status);
  }
  return termination_;
}

std::vector<std::string> stepsOf(const std::vector<std::string>& lines) {
  std::vector<std::string> steps;
  for (const auto& line : lines) {
    if (line.starts_with("step ")) {
      // Five is the length of "step ": "step copied" gives "copied", while "installed" is left
      // out.
      steps.push_back(line.substr(5));
    }
  }
  return steps;
}

}  // namespace InstallationTest
