/*
 * Runs built installer binaries as child processes and checks their exit status, both output
 * streams and what they leave on disk. The fixture's run() points them at a temporary home, and
 * each test ends by checking that this home is still empty, so a stray file from any run in it
 * fails the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;

// The installer's program answers these without a configuration, a window or a file of its own.
class InstallerProgram : public testing::Test {
 public:
  TalvoTest::ToolResult run(const std::string& program, const std::vector<std::string>& arguments) {
    // The platform root lies inside home and is not created here, so a program that creates it
    // also fails homeIsEmpty().
    return TalvoTest::runTool(program, arguments,
                              {{"HOME", home.path().string()},
                               {"XDG_CACHE_HOME", ""},
                               {"TALVO_PLATFORM_ROOT", (home / "platform").string()},
                               {"QT_QPA_PLATFORM", "offscreen"}});
  }
  bool homeIsEmpty() const { return fs::is_empty(home.path()); }

  TalvoTest::TemporaryDirectory home{"talvo-installer-program"};
};

TEST_F(InstallerProgram, AnswersVersionAndHelpOnStandardOutput) {
  // A build with a staging transport (the end-to-end one) says so in its version.
  const std::vector<std::pair<std::string, std::string>> programs{
      {TALVO_SHIPPED_INSTALLER, "TalvoInstaller " TALVO_PROJECT_VERSION "\n"},
      {TALVO_BROKEN_INSTALLER, "TalvoInstaller " TALVO_PROJECT_VERSION "\n"},
      {TALVO_E2E_BUNDLE "/Contents/MacOS/TalvoInstaller",
       "TalvoInstaller " TALVO_PROJECT_VERSION " staging\n"}};
  for (const auto& [program, expectedVersion] : programs) {
    SCOPED_TRACE(program);
    auto version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, expectedVersion);
    EXPECT_EQ(version.error, "");
    auto help = run(program, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the start, so the text after the usage
    // line is free to change.
    EXPECT_EQ(help.output.rfind("Usage: TalvoInstaller\n", 0), 0u) << help.output;
  }
  EXPECT_TRUE(homeIsEmpty());
}

TEST_F(InstallerProgram, ABadConfigurationEndsItWithStatusOneAndNothingElse) {
  auto result = run(TALVO_BROKEN_INSTALLER, {"--ignored-argument"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error.rfind("Invalid installer configuration: ", 0), 0u) << result.error;
  // The first newline must be the last character, so the error is exactly one line: "ab\n" gives 2
  // on both sides. Empty output would give npos on both sides; the prefix check above catches
  // that.
  EXPECT_EQ(result.error.find('\n'), result.error.size() - 1) << result.error;
  EXPECT_TRUE(homeIsEmpty());
}

}  // namespace
