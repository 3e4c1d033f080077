/*
 * Feeds malformed command lines to hdiutil, ditto and lipo and checks how each call fails. One
 * table drives a single loop, and all cases share one ToolHost, so the output paths are looked at
 * once, after the last call. Those paths are never created by the test itself, which makes their
 * absence proof that no case wrote to them.
 */
#include <gtest/gtest.h>

#include "DiskImageTools/ToolHost.hpp"

// Whoever calls the disk image, copy and universal-file tools (the installer, scripts, a
// publisher) learns of a bad command line from a non-zero status and one line on standard error,
// and finds nothing written on standard output or on disk.

namespace {

namespace fs = std::filesystem;
using TalvoTest::ToolHost;

TEST(ToolUsage, BadCommandLinesGetOneLineAndAFailingStatus) {
  ToolHost host;
  fs::path folder = host.directory / "folder";
  fs::create_directories(folder);
  // The folder and the slice really exist, so the cases that use them as input are not refused
  // merely because it is missing.
  TalvoTest::createFile(host.directory / "slice", std::string(64, 'x'), 0755);
  const std::string slice = (host.directory / "slice").string();
  const std::string image = (host.directory / "out.dmg").string();
  const std::string copy = (host.directory / "copy").string();
  const std::string universal = (host.directory / "universal").string();

  struct Case {
    std::string tool;
    std::vector<std::string> arguments;
  };
  // Several cases stand on either side of a valid count: ditto gets one path and then three, and
  // hdiutil attach gets no image and then two. Others leave out a required option, or add an
  // unknown one.
  const Case cases[] = {
      {"hdiutil", {}},
      {"hdiutil", {"mount", image}},
      {"hdiutil", {"attach"}},
      {"hdiutil", {"attach", "-readonly", "-nobrowse", "-plist"}},
      {"hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image, image}},
      {"hdiutil", {"attach", "-readwrite", image}},
      {"hdiutil", {"detach"}},
      {"hdiutil", {"detach", "/Volumes/A", "/Volumes/B"}},
      {"hdiutil", {"detach", "-bogus", "/Volumes/A"}},
      {"hdiutil", {"info", "-xml"}},
      {"hdiutil", {"create"}},
      {"hdiutil", {"create", "-srcfolder"}},
      {"hdiutil", {"create", "-srcfolder", folder.string(), "-volname", "Talvo"}},
      {"hdiutil", {"create", "-volname", "Talvo", image}},
      {"hdiutil", {"create", "-srcfolder", folder.string(), "-volname", "Talvo", image, image}},
      {"hdiutil", {"create", "-srcfolder", folder.string(), "-format", "UDZO", image}},
      {"ditto", {}},
      {"ditto", {"--rsrc", "--extattr", "--acl", folder.string()}},
      {"ditto", {"--rsrc", "--extattr", "--acl", folder.string(), copy, copy}},
      {"ditto", {"--bogus", folder.string(), copy}},
      {"lipo", {}},
      {"lipo", {"-create"}},
      {"lipo", {"-create", "-arch", "arm64", slice}},
      {"lipo", {"-create", "-output", universal}},
      {"lipo", {"-create", "-arch", "arm64"}},
      {"lipo", {"-create", "-arch", "ppc", slice, "-output", universal}},
      {"lipo", {"-arch", "arm64", slice, "-output", universal}},
      {"lipo", {"-create", "-arch", "arm64", slice, "-output", universal, universal}},
  };
  for (const auto& c : cases) {
    // Rebuilds the command line, such as "hdiutil info -xml", so that a failure names its case.
    std::string shown = c.tool;
    for (const auto& argument : c.arguments) {
      shown += " " + argument;
    }
    auto result = host.tool(c.tool, c.arguments);
    // Any non-zero status will do here, since the three tools need not agree on a number.
    EXPECT_NE(result.status, 0) << shown;
    EXPECT_FALSE(result.error.empty()) << shown;
    EXPECT_TRUE(TalvoTest::isOneLine(result.error)) << shown << "\n" << result.error;
    EXPECT_EQ(result.output, "") << shown;
  }
  // A file left by any case fails these checks, though the message cannot tell which case made it.
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(universal));
  // Also holds when no Volumes folder was ever made, since volumeNames then returns an empty list.
  EXPECT_TRUE(host.volumeNames().empty());
}

}  // namespace
