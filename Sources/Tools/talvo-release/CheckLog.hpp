#pragma once

#include <functional>
#include <optional>
#include <string>

// The publisher's record of a release's checks: each check names the file it is about and,
// when it failed, why. Every check is reported as soon as it is made.
struct CheckOutcome {
  std::string file;                    // the file the check is about, as the publisher knows it
  std::string check;                   // what was checked
  std::optional<std::string> failure;  // the reason, when it failed (empty: the check says it)
};

class CheckLog {
 public:
  using Report = std::function<void(const CheckOutcome&)>;
  explicit CheckLog(Report report) : report_(std::move(report)) {}

  // Runs `body` as one check: it passes when the body returns, and fails with the text of
  // whatever the body throws. Returns whether it passed.
  bool run(const std::string& file, const std::string& check, const std::function<void()>& body);
  void pass(const std::string& file, const std::string& check);
  void fail(const std::string& file, const std::string& check, const std::string& reason);
  // A failed check whose statement says it all: "FAIL file: statement".
  void failed(const std::string& file, const std::string& statement);
  // A check that could not be made counts as failed, under its usual text: "not run: why".
  void notRun(const std::string& file, const std::string& check, const std::string& why);

  int checks() const { return checks_; }
  int failures() const { return failures_; }

 private:
  Report report_;
  int checks_ = 0, failures_ = 0;
};

// "PASS file: check" or "FAIL file: check: reason", one line.
std::string describe(const CheckOutcome& outcome);
