#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CheckLog.hpp"

// What talvo-release build tells the publisher while it works: each step ("Signing ..."), how
// far the reading of a file has come, and each check of what it wrote. Any of them may be
// empty, and all are by default.
struct BuildProgress {
  std::function<void(const std::string& step)> step;
  std::function<void(const std::string& step, std::int64_t done, std::int64_t total)> bytes;
  std::function<void(const CheckOutcome& outcome)> check;
};

// Shows a build's progress on standard error: on a terminal every step and check, with a bar
// for large files; elsewhere the steps and checks as plain lines when `verbose`, else nothing,
// so that a script sees only the paths on standard output.
class ProgressDisplay {
 public:
  ProgressDisplay(bool terminal, bool verbose);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  BuildProgress progress();

 private:
  void step(const std::string& text);
  void bytes(const std::string& text, std::int64_t done, std::int64_t total);
  void line(const std::string& text);

  bool terminal_, shown_;
  bool lineOpen_ = false;  // a step or bar line not yet ended
  int lastPercent_ = -1;
};
