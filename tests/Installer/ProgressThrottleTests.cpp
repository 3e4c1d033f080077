/*
 * Checks by table which progress reports pass the throttle and which request the command-line
 * arguments give. The throttle's clock reads a variable that the test sets, so nothing sleeps and
 * the interval edges are exact.
 */
#include <gtest/gtest.h>

#include "TalvoInstaller/CommandLine.hpp"
#include "TalvoInstaller/ProgressThrottle.hpp"

namespace {

using namespace std::chrono_literals;
using TalvoInstaller::ProgressThrottle;

TEST(ProgressThrottle, LetsOneReportThroughPerIntervalAndAlwaysTheLast) {
  ProgressThrottle::Clock::time_point now{};
  ProgressThrottle throttle(200ms, [&] { return now; });
  struct Report {
    std::chrono::milliseconds at;
    std::int64_t received, total;
    bool shown;
  };
  // The rows share one throttle, so their order matters. The complete reports at 250 and 260 ms
  // pass only 50 and 10 ms after the one shown before them. Then 300 ms is refused, 40 ms after
  // the last shown report, and 460 ms passes, exactly 200 ms after it.
  const std::vector<Report> reports{
      {0ms, 10, 100, true},                             // the first report is always shown
      {100ms, 20, 100, false},                          // within the interval
      {199ms, 30, 100, false}, {200ms, 40, 100, true},  // a full interval later
      {250ms, 100, 100, true},                          // the finished download, however soon
      {260ms, 100, 100, true}, {300ms, 50, 100, false}, {460ms, 60, 100, true},
  };
  for (const auto& report : reports) {
    now = ProgressThrottle::Clock::time_point(report.at);
    EXPECT_EQ(throttle.admit(report.received, report.total), report.shown) << report.at.count();
  }
}

TEST(CommandLine, AnswersHelpAndVersionAndIgnoresEverythingElse) {
  using TalvoInstaller::CommandLineRequest;
  struct Case {
    std::vector<std::string> arguments;
    CommandLineRequest request;
  };
  // Only the exact long options count; in the last row the unknown x is passed over and --version,
  // standing before --help, is answered.
  const std::vector<Case> cases{
      {{}, CommandLineRequest::run},
      {{"-psn_0_12345"}, CommandLineRequest::run},
      {{"--helpme", "-h", "version"}, CommandLineRequest::run},
      {{"--help"}, CommandLineRequest::help},
      {{"--version"}, CommandLineRequest::version},
      {{"x", "--version", "--help"}, CommandLineRequest::version},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(TalvoInstaller::commandLineRequest(test.arguments), test.request);
  }
  // The version macro must expand to a string literal, as it is joined to its neighbours at
  // compile time.
  EXPECT_EQ(TalvoInstaller::versionText(), "TalvoInstaller " TALVO_PROJECT_VERSION "\n");
  EXPECT_NE(TalvoInstaller::helpText().find("--version"), std::string::npos);
}

}  // namespace
