// The release tool runs no tool that another account could have planted or changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ReleaseCommands.hpp"
#include "SampleBundle.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::runTool;
using TalvoTest::toolPath;

TEST(PlantedTools, AToolsFolderOthersCanWriteToIsRefusedAndNothingInItRuns) {
  TalvoTest::TemporaryDirectory directory{"talvo-planted-tools"};
  const auto identity = directory / "identity";
  auto made = runTool(toolPath("talvo-release"),
                      TalvoTest::identityArguments("ABCDE12345", "Example Publisher", identity));
  ASSERT_EQ(made.status, 0) << made.error;
  const auto app = TalvoTest::makeApp(directory / "input");

  // Tools that leave a mark when they run, in a folder anyone may write to (not sticky).
  const auto planted = directory / "tools";
  const auto mark = directory / "ran";
  fs::create_directories(planted);
  for (const char* tool : {"hdiutil", "lipo", "spctl"}) {
    TalvoTest::createFile(planted / tool, "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n",
                          0755);
  }
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);

  const auto out = directory / "out";
  auto built = runTool(toolPath("talvo-release"), TalvoTest::buildArguments(app, identity, out),
                       {{"TALVO_TOOLS_DIR", planted.string()}});
  EXPECT_EQ(built.status, 1) << built.error;
  EXPECT_NE(built.error.find("Refusing to run " + (planted / "").string()), std::string::npos)
      << built.error;
  EXPECT_NE(built.error.find(planted.string() + " is writable by others than its owner"),
            std::string::npos)
      << built.error;
  EXPECT_FALSE(fs::exists(mark)) << "a planted tool ran";

  // The same folder made private again is used.
  ASSERT_EQ(::chmod(planted.c_str(), 0700), 0);
  built = runTool(toolPath("talvo-release"), TalvoTest::buildArguments(app, identity, out),
                  {{"TALVO_TOOLS_DIR", planted.string()}});
  EXPECT_TRUE(fs::exists(mark)) << built.error;
}

}  // namespace
