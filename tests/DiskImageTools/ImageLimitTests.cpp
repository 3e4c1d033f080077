// Images built to make the disk-image tool eat the memory, generated with libisofs in the test:
// trees too deep, too wide, with paths or names too long. Attach runs in a child whose address
// space is limited to 256 MiB, and must refuse each as damaged, naming the limit, and leave
// nothing behind; a tree at the limits still attaches within that memory.
#include <gtest/gtest.h>

#include "GeneratedImage.hpp"
#include "ImageLimitRun.hpp"
#include "IsoBuilder.hpp"
#include "Platform/PropertyList.hpp"
#include "ToolHost.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::TreeShape;

std::string refusal(const char* problem) {
  return std::string("hdiutil: attach failed - the image is damaged: ") + problem + "\n";
}

class HostileTrees : public testing::Test {
 protected:
  TalvoTest::ToolHost host;
};

TEST_F(HostileTrees, AreRefusedAsDamagedWithinTheMemoryLimit) {
  const struct Case {
    const char* name;
    TreeShape shape;
    const char* problem;
  } cases[] = {
      // The two images of a security review: 200 levels of 240-byte names.
      {"200 levels of long names, 20,000 entries",
       {200, 240, 20'000, 8, 0},
       "it holds a path longer than 1,024 bytes"},
      {"200 levels of long names, 100,000 entries",
       {200, 240, 100'000, 8, 0},
       "it holds a path longer than 1,024 bytes"},
      {"65 levels", {65, 8, 65, 8, 0}, "it nests entries more than 64 levels deep"},
      {"100,001 entries", {0, 8, 100'001, 8, 100}, "it holds more than 100,000 entries"},
      {"names of more than 16 MiB", {0, 8, 66'000, 255, 100}, "its names take more than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = host.directory / "hostile.dmg";
    TalvoTest::writeGeneratedImage(image, c.shape);
    const auto result = TalvoTest::attachWithinMemoryLimit(host, image);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, refusal(c.problem));
    EXPECT_TRUE(host.volumeNames().empty());
    EXPECT_EQ(host.tool("hdiutil", {"info"}).output, "");
  }
}

// A link's target is a path too.
TEST_F(HostileTrees, ALinkTargetLongerThanAPathIsRefused) {
  const auto image = host.directory / "link.dmg";
  TalvoTest::writeIsoImage(image,
                           {{"link", TalvoTest::IsoEntry::Type::symlink, std::string(1025, 't')}});
  const auto result = TalvoTest::attachWithinMemoryLimit(host, image);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.error, refusal("it holds a path longer than 1,024 bytes"));
  EXPECT_TRUE(host.volumeNames().empty());
}

// 100,000 entries, the deepest 64 levels down: as much as the limits allow, within the memory.
TEST_F(HostileTrees, ATreeAtTheLimitsAttachesWithinTheMemoryLimit) {
  const auto image = host.directory / "limits.dmg";
  TalvoTest::writeGeneratedImage(image, {63, 8, 100'000, 8, 0});
  const auto result = TalvoTest::attachWithinMemoryLimit(host, image);
  ASSERT_EQ(result.status, 0) << result.error;
  const auto mountPoint =
      fs::path(TalvoTest::mountPointOf(Platform::PropertyList::parse(result.output)));
  std::size_t entries = 0;
  std::size_t deepest = 0;
  for (fs::recursive_directory_iterator it(mountPoint), end; it != end; ++it) {
    ++entries;
    deepest = std::max(deepest, static_cast<std::size_t>(it.depth()) + 1);
  }
  EXPECT_EQ(entries, 100'000U);
  EXPECT_EQ(deepest, 64U);
  EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint.string()}).status, 0);
}

}  // namespace
