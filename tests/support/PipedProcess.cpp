/*
 * Spawns a child with a pipe on its standard input and one on its output, through which a test
 * writes and reads lines. says() moves bytes from the pipe into pending_ and whole lines from
 * there into said_. The other methods turn on pid_: above 0 while the child is not reaped, -1 once
 * endingSignal() has reaped it or the start failed, which keeps a later kill from hitting a reused
 * process number.
 */
#include "support/PipedProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace TalvoTest {

PipedProcess::PipedProcess(const std::string& program, const std::vector<std::string>& arguments) {
  // A child may die while this test writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  Platform::FileDescriptor childInput(input[0]);
  toChild_.reset(input[1]);
  if (::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  Platform::FileDescriptor childOutput(output[1]);
  fromChild_.reset(output[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies, so the child keeps descriptors 0 and 1 while the
  // pipes' original ends close. A child holding the write end of its own input would never see end
  // of file there.
  posix_spawn_file_actions_adddup2(&actions, childInput.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOutput.get(), STDOUT_FILENO);
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
}

PipedProcess::~PipedProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PipedProcess::says(const std::string& line) {
  for (;;) {
    // Pending lines are used up before the next read, and what follows the match waits for the
    // next call: with "a\nb\nc" pending, says("a") leaves "b\nc".
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      said_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      if (said_.back() == line) {
        return true;
      }
      continue;
    }
    char buffer[256];
    const ssize_t count = ::read(fromChild_.get(), buffer, sizeof buffer);
    if (count <= 0) {
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

void PipedProcess::tell(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(toChild_.get(), text.data(), text.size());
}

void PipedProcess::signal(int number) {
  if (pid_ > 0) {
    ::kill(pid_, number);
  }
}

namespace {

bool pendingFor(pid_t pid, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) {
      // The mask is hexadecimal with signal n at bit n - 1: for signal 15, a mask of 4000 shifted
      // right by 14 leaves 1.
      return ((std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1) != 0;
    }
  }
  return false;
}

}  // namespace

bool PipedProcess::takes(int number, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && pendingFor(pid_, number)) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int PipedProcess::endingSignal(std::chrono::milliseconds timeout) {
  // Asked again after a normal exit, this answers 0 from the kept status instead of waiting for a
  // child already reaped.
  if (pid_ <= 0) {
    return exitStatus_ >= 0 ? 0 : -1;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > end) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status);
  }
  exitStatus_ = WEXITSTATUS(status);
  return 0;
}

}  // namespace TalvoTest
