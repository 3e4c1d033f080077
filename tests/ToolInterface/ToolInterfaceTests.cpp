#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

using TalvoTest::runTool;
using TalvoTest::toolPath;

struct Tool {
  std::string name;
  int badUsageStatus;        // what a command line the tool does not understand ends with
  std::string usageMention;  // a piece of the usage that --help must show
};

const Tool tools[] = {
    {"hdiutil", 1, "hdiutil attach"},
    {"ditto", 1, "SOURCE DESTINATION"},
    {"spctl", 2, "spctl --assess --type execute BUNDLE"},
    {"codesign", 2, "codesign --verify"},
    {"lipo", 1, "lipo -create"},
    {"talvo-release", 2, "talvo-release build"},
};

class ToolInterface : public testing::Test {
 protected:
  // Each tool runs in a home and platform root of its own, so that nothing it might read or
  // write is the real user's.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", (directory / "home").string()},
            {"TALVO_PLATFORM_ROOT", (directory / "root").string()},
            {"TALVO_TOOLS_DIR", ""}};
  }
  TalvoTest::TemporaryDirectory directory{"talvo-tool-interface"};
};

TEST_F(ToolInterface, HelpPrintsTheUsageOnStandardOutput) {
  for (const auto& tool : tools) {
    auto result = runTool(toolPath(tool.name), {"--help"}, environment());
    EXPECT_EQ(result.status, 0) << tool.name << ": " << result.error;
    EXPECT_NE(result.output.find("usage:"), std::string::npos) << tool.name;
    EXPECT_NE(result.output.find(tool.usageMention), std::string::npos) << tool.name;
    EXPECT_NE(result.output.find("Exit status"), std::string::npos) << tool.name;
    EXPECT_EQ(result.output.back(), '\n') << tool.name;
    EXPECT_EQ(result.error, "") << tool.name;
  }
}

TEST_F(ToolInterface, VersionIsTheProjectVersion) {
  for (const auto& tool : tools) {
    auto result = runTool(toolPath(tool.name), {"--version"}, environment());
    EXPECT_EQ(result.status, 0) << tool.name << ": " << result.error;
    EXPECT_EQ(result.output, tool.name + " " + TALVO_PROJECT_VERSION + "\n");
    EXPECT_EQ(result.error, "") << tool.name;
  }
}

TEST_F(ToolInterface, BadUsageIsOneLineOnStandardError) {
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {"--frobnicate"}, {"-frobnicate", "x", "y"}, {"--versions"}};
  for (const auto& tool : tools) {
    for (const auto& arguments : commandLines) {
      auto result = runTool(toolPath(tool.name), arguments, environment());
      std::string shown = tool.name + " " + testing::PrintToString(arguments);
      EXPECT_EQ(result.status, tool.badUsageStatus) << shown << ": " << result.error;
      ASSERT_FALSE(result.error.empty()) << shown;
      EXPECT_TRUE(TalvoTest::isOneLine(result.error)) << shown << ": " << result.error;
      EXPECT_EQ(result.output, "") << shown;
    }
  }
}

TEST_F(ToolInterface, HelpOnAFullOutputFails) {
  // A usage that could not be written is not an answer.
  for (const auto& tool : tools) {
    auto result = runTool("/bin/sh", {"-c", "exec \"$0\" --help > /dev/full", toolPath(tool.name)},
                          environment());
    EXPECT_NE(result.status, 0) << tool.name;
  }
}

}  // namespace
