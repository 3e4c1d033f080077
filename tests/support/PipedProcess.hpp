#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/FileDescriptor.hpp"

namespace TalvoTest {

// A program run as a child of this test with its standard input and output connected to it,
// so that a test can talk it through a scene and send it signals at chosen moments. Standard
// error is inherited. The destructor kills (SIGKILL) and reaps a child still running.
class PipedProcess {
 public:
  // `arguments` exclude argv[0]. Throws std::runtime_error when the program cannot start.
  PipedProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Reads the child's output until it prints `line` (true) or closes its output (false). The
  // lines before it are kept in said().
  bool says(const std::string& line);
  const std::vector<std::string>& said() const { return said_; }
  // Writes one line to the child's input.
  void tell(const std::string& line);
  void signal(int number);
  // Whether one of the child's threads takes a signal sent to it (it stops being pending for
  // the process as a whole) within `timeout`; true once the child is gone.
  bool takes(int number, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // How the child ended, within `timeout`: the signal that killed it, 0 when it exited, -1 when
  // it still runs.
  int endingSignal(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Its exit status once it exited by itself (valid after endingSignal() returned 0).
  int exitStatus() const { return exitStatus_; }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
  Platform::FileDescriptor toChild_, fromChild_;
  std::string pending_;
  std::vector<std::string> said_;
};

}  // namespace TalvoTest
