/*
 * Turns checks into outcomes: each one raises the counters, then goes to the report callback, and
 * describe renders an outcome as PASS or FAIL text.
 */
#include "CheckLog.hpp"

#include <exception>

namespace {

// A reason comes from outside (an error's text may quote a file or a tool): it stays on its line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

}  // namespace

// The body passes by returning and fails by throwing; a thrown object that is no std::exception
// reaches the caller uncounted.
bool CheckLog::run(const std::string& file, const std::string& check,
                   const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    fail(file, check, error.what());
    return false;
  }
  // Outside the try, so that an exception from the report callback is not recorded as a failed
  // check.
  pass(file, check);
  return true;
}

void CheckLog::pass(const std::string& file, const std::string& check) {
  ++checks_;
  report_({file, check, std::nullopt});
}

void CheckLog::fail(const std::string& file, const std::string& check, const std::string& reason) {
  ++checks_;
  ++failures_;
  report_({file, check, oneLine(reason.empty() ? "failed" : reason)});
}

void CheckLog::failed(const std::string& file, const std::string& statement) {
  ++checks_;
  ++failures_;
  // An empty reason still marks a failure; describe then ends after the statement, without a
  // second colon.
  report_({file, statement, std::string()});
}

void CheckLog::notRun(const std::string& file, const std::string& check, const std::string& why) {
  fail(file, check, "not run: " + why);
}

std::string describe(const CheckOutcome& outcome) {
  if (outcome.failure) {
    return "FAIL " + oneLine(outcome.file) + ": " + outcome.check +
           (outcome.failure->empty() ? "" : ": " + *outcome.failure);
  }
  return "PASS " + oneLine(outcome.file) + ": " + outcome.check;
}
