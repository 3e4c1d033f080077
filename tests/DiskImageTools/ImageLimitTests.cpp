// Images built to make the disk-image tool eat the memory, generated with libisofs in the test:
// trees too deep, too wide, with paths or names too long. Attach runs in a child whose address
// space is limited to 256 MiB, and must refuse each as damaged, naming the limit, and leave
// nothing behind; a tree at the limits still attaches within that memory.
#include <gtest/gtest.h>

#include <cstdio>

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

void putBothEndian32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    bytes[at + 7 - static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// An image of `hdiutil create` whose one folder's record is changed to name an extent, added at
// the end, of `records` directory records of empty files (each with a Rock Ridge name): what no
// writer makes, and the image reader reads a whole folder at once, allocating for every record
// before it hands over the first entry.
void writeHugeFolderImage(const TalvoTest::ToolHost& host, const fs::path& image,
                          std::size_t records) {
  constexpr std::size_t block = 2048;
  const auto source = host.directory / "huge-source";
  fs::create_directories(source / "d");
  ASSERT_EQ(host.tool("hdiutil",
                      {"create", "-srcfolder", source.string(), "-volname", "HUGE", image.string()})
                .status,
            0);
  std::string bytes = TalvoTest::readFile(image);
  const std::size_t descriptor = 16 * block;
  const std::size_t rootRecord = descriptor + 156;
  const std::size_t root = littleEndian32(bytes, rootRecord + 2) * block;
  const std::size_t rootSize = littleEndian32(bytes, rootRecord + 10);
  std::size_t folder = 0;
  for (std::size_t at = root; at < root + rootSize;) {
    const auto length = static_cast<unsigned char>(bytes[at]);
    if (length == 0) {
      at = (at / block + 1) * block;
      continue;
    }
    if ((bytes[at + 25] & 2) && bytes[at + 32] == 1 &&
        (bytes[at + 33] == 'D' || bytes[at + 33] == 'd')) {
      folder = at;
    }
    at += length;
  }
  ASSERT_NE(folder, 0U) << "no folder record";
  std::string extent;
  std::string current;
  for (std::size_t index = 0; index < records; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, "%07zu", index);
    std::string record(34 + 8, '\0');  // the fixed part, the name and its padding byte
    record[32] = 7;
    record.replace(33, 7, name);
    record.resize(40);
    record += std::string{'N', 'M', 12, 1, 0} + name;
    record.resize(record.size() + record.size() % 2, '\0');
    record[0] = static_cast<char>(record.size());
    record[18] = 120;  // 2020-01-01
    record[19] = 1;
    record[20] = 1;
    record[28] = 1;  // volume sequence number 1, both-endian
    record[31] = 1;
    if (current.size() + record.size() > block) {
      extent += current + std::string(block - current.size(), '\0');
      current.clear();
    }
    current += record;
  }
  extent += current + std::string(block - current.size(), '\0');
  const std::size_t start = (bytes.size() + block - 1) / block;
  bytes.resize(start * block, '\0');
  bytes += extent;
  putBothEndian32(bytes, folder + 2, static_cast<std::uint32_t>(start));
  putBothEndian32(bytes, folder + 10, static_cast<std::uint32_t>(extent.size()));
  putBothEndian32(bytes, descriptor + 80, static_cast<std::uint32_t>(bytes.size() / block));
  TalvoTest::createFile(image, bytes, 0644);
}

// A million records in one folder: far beyond the entries the tree would take, but the image
// reader allocates for all of them before the tree sees one, so the memory limit refuses it.
TEST_F(HostileTrees, AFolderOfAMillionRecordsIsRefusedWithinTheMemoryLimit) {
  const auto image = host.directory / "huge.dmg";
  writeHugeFolderImage(host, image, 1'000'000);
  const auto result = TalvoTest::attachWithinMemoryLimit(host, image);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error,
            TalvoTest::memoryLimited
                ? "hdiutil: attach failed - the image is damaged: reading it takes more than "
                  "160 MiB of memory\n"
                : refusal("it holds more than 100,000 entries"));
  EXPECT_TRUE(host.volumeNames().empty());
  EXPECT_EQ(host.tool("hdiutil", {"info"}).output, "");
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
