#pragma once

// A run of the install step program (InstallStepProgram.cpp) as a process of its own, started
// by posix_spawn (never a fork of the threaded test process). Every wait on it is bounded: a
// program that reports nothing or does not end before the deadline is killed, and the wait
// throws, so that a hang fails its test instead of stalling the suite.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Installation/InstallJob.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/Process.hpp"

namespace InstallationTest {

class StepChild {
 public:
  // Writes the job to `jobFile` and starts the program on it. Throws std::system_error.
  StepChild(const InstallJob& job, const std::filesystem::path& jobFile);
  ~StepChild();  // a program still running is killed and reaped
  StepChild(const StepChild&) = delete;
  StepChild& operator=(const StepChild&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // The next line the program reports, or nothing once its report descriptor has closed (it
  // ended, or a tool it started killed it). Throws std::runtime_error after the deadline.
  std::optional<std::string> nextLine();
  // Reads lines until `line`: true when it came, false when the reports ended first. Every line
  // read is appended to `seen`.
  bool readUntil(const std::string& line, std::vector<std::string>& seen);

  void signal(int number) const;
  // Whether a signal sent to the program has been taken by one of its threads (it is no longer
  // pending for the process as a whole), waiting for that until the deadline.
  bool taken(int number) const;
  // Lets a program waiting at its stop step go on.
  void goOn();
  // How the program ended. Throws std::runtime_error (after killing it) when it has not ended
  // before the deadline.
  Platform::Termination wait();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  Platform::Termination termination_;
  Platform::FileDescriptor reports_, control_, exited_;
  std::string pending_;
};

// The steps that an uninterrupted run reports, in order (its last line must be "installed").
std::vector<std::string> stepsOf(const std::vector<std::string>& lines);

}  // namespace InstallationTest
