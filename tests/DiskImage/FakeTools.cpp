/*
 * Writes small shell scripts that stand in for the tools of the ejection, and reads back what they
 * recorded. The constructor creates them in one folder and points the system's tool paths at them.
 * Scripts and C++ code talk through files in that folder: failures, info-output and info-status
 * are read by the fakes, while calls.log, detach-target and the sh-* files are written by them.
 * Answers must therefore be set before the code under test runs, and records read once it has
 * finished. The free functions wait for a child, capture standard error and supply the id of a
 * process that has ended.
 */
#include "FakeTools.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Process.hpp"
#include "support/Tools.hpp"

namespace TalvoTest {

namespace fs = std::filesystem;

namespace {

// Every fake starts by recording itself; $here is the fakes' folder, whatever its name.
const std::string prologue =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; }"
    " >> \"$here/calls.log\"\n";

}  // namespace

// directory_ is declared before folder in the struct and so is built first; folder's initializer
// depends on that order.
FakeTools::FakeTools(const std::string& folderName) : folder(directory_ / folderName) {
  fs::create_directories(folder);
  createFile(folder / "kill", prologue + "exec /bin/kill \"$@\"\n", 0755);
  createFile(folder / "sleep", prologue, 0755);
  createFile(folder / "logger", prologue, 0755);
  // Info requests exit before detach-target is written, so that file holds detach volumes only. A
  // missing failures file counts as 0. With failures at 2, the first detach stores 1 and fails,
  // the second stores 0 and fails, and the third succeeds.
  createFile(folder / "hdiutil",
             prologue +
                 "if [ \"$1\" = info ]; then cat \"$here/info-output\"; exit $(cat "
                 "\"$here/info-status\"); fi\n"
                 "printf '%s' \"$2\" > \"$here/detach-target\"\n"
                 "n=$(cat \"$here/failures\" 2>/dev/null || echo 0)\n"
                 "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > \"$here/failures\"; exit 1; fi\n",
             0755);
  // The fake reads both info files whenever it is asked for info, so they have to exist even when
  // a test sets no answer.
  answerInfo("");
  system.sh = "/bin/sh";
  system.kill = (folder / "kill").string();
  system.sleep = (folder / "sleep").string();
  system.logger = (folder / "logger").string();
  system.hdiutil = (folder / "hdiutil").string();
}

void FakeTools::failDetaches(int count) const {
  createFile(folder / "failures", std::to_string(count) + "\n");
}

void FakeTools::answerInfo(const std::string& output, int status) const {
  createFile(folder / "info-output", output);
  createFile(folder / "info-status", std::to_string(status) + "\n");
}

void FakeTools::recordShell() {
  // $$ remains the script's own process id inside $(...), so readlink shows the script's streams
  // and not those of the substitution. Field 6 of the stat file is the session id.
  createFile(folder / "sh",
             prologue +
                 "printf '%s\\0' \"$@\" > \"$here/sh-arguments\"\n"
                 "pwd > \"$here/sh-cwd\"\n"
                 "echo $$ > \"$here/sh-pid\"\n"
                 "cut -d' ' -f6 /proc/$$/stat > \"$here/sh-session\"\n"
                 "echo \"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                 "$(readlink /proc/$$/fd/2)\" > \"$here/sh-streams\"\n",
             0755);
  // Only this object's system changes: a copy taken earlier still names the real shell.
  system.sh = (folder / "sh").string();
}

std::vector<std::string> FakeTools::calls() const {
  std::vector<std::string> lines;
  std::string text;
  try {
    text = Platform::readFile(folder / "calls.log", 1 << 20);
  } catch (const fs::filesystem_error&) {
    // A log that cannot be read, as when no fake has run yet, counts as no calls.
    return lines;
  }
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> FakeTools::shellArguments() const {
  std::vector<std::string> arguments;
  const std::string text = TalvoTest::readFile(folder / "sh-arguments");
  std::size_t start = 0;
  // Each argument ends with a NUL, so empty arguments and arguments with newlines survive; "a\0\0"
  // gives "a" and "".
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    arguments.push_back(text.substr(start, end - start));
  }
  return arguments;
}

std::string FakeTools::shellFact(const std::string& name) const {
  auto text = TalvoTest::readFile(folder / ("sh-" + name));
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

std::string FakeTools::lastDetachTarget() const {
  return TalvoTest::readFile(folder / "detach-target");
}

std::optional<int> waitForAnyChild(std::chrono::seconds limit) {
  // SIGCHLD is taken through a descriptor, so that the wait wakes exactly when a child ends;
  // a child that ended before the mask was set is found by the first waitpid.
  sigset_t childSignal, previous;
  // The signal is blocked before the first waitpid. A child that ends between that check and the
  // poll leaves the signal pending, so the descriptor is readable and the wake-up is not lost.
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &childSignal, &previous);
  Platform::FileDescriptor signals(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
  std::optional<int> result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (signals) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      // An end by signal is reported the way a shell does it: signal 9 gives 137.
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (ended < 0 && errno != EINTR) {
      break;  // no child left to wait for
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{signals.get(), POLLIN, 0};
    // Only a timeout, where poll returns 0, ends the wait. An interrupted poll returns -1 and the
    // loop checks the children again.
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      break;
    }
    signalfd_siginfo information{};
    // Takes the pending signal off the descriptor, or the next poll would return at once. The
    // descriptor does not block, so a read with nothing pending returns too.
    [[maybe_unused]] auto taken = ::read(signals.get(), &information, sizeof information);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::string capturedLog(const std::function<void()>& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

pid_t finishedProcess() {
  Platform::Process child("/bin/true", {});
  const pid_t pid = child.pid();
  child.wait();
  return pid;
}

}  // namespace TalvoTest
