// The room left on a volume, measured on small memory volumes of a known size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/VolumeSpace.hpp"
#include "support/SmallVolume.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;

TEST(VolumeSpace, TellsTheBytesAndFilesLeftOnTheVolume) {
  TalvoTest::TemporaryDirectory directory;
  const auto folder = directory / "volume";
  // The limits make the numbers below exact: 1 MiB of data and 16 inodes.
  TalvoTest::SmallVolume volume(folder, "size=1m,nr_inodes=16,mode=0700");
  if (!volume.mounted()) {
    GTEST_SKIP() << "cannot mount a memory volume here: " << volume.why();
  }
  auto space = Platform::volumeSpace(folder);
  ASSERT_TRUE(space.availableBytes);
  EXPECT_EQ(*space.availableBytes, 1 << 20) << "the whole of an empty 1 MiB volume";
  EXPECT_FALSE(space.outOfFiles);

  // 256 KiB of the 1024 are used, which leaves 768 KiB, or 786,432 bytes.
  TalvoTest::writeFile(folder / "quarter", std::string(256 << 10, 'q'));
  space = Platform::volumeSpace(folder / "quarter");  // any name on the volume tells
  ASSERT_TRUE(space.availableBytes);
  EXPECT_EQ(*space.availableBytes, 768 << 10);

  volume.fill();
  space = Platform::volumeSpace(folder);
  ASSERT_TRUE(space.availableBytes);
  EXPECT_EQ(*space.availableBytes, 0);
  EXPECT_FALSE(space.outOfFiles);
  // Gives the bytes back, so that the next step runs out of files and not out of space.
  fs::remove(folder / ".filler");

  // Empty files take an inode each but no data. The loop asks the volume for its count, because
  // the root folder and `quarter` already use some of the 16.
  for (int index = 0; volume.filesUsed() < 16; ++index) {
    TalvoTest::writeFile(folder / std::to_string(index), "");
  }
  space = Platform::volumeSpace(folder);
  EXPECT_TRUE(space.outOfFiles);
  EXPECT_GT(*space.availableBytes, 0) << "out of files with bytes to spare";
}

TEST(VolumeSpace, AMissingNameIsTheFileSystemsError) {
  TalvoTest::TemporaryDirectory directory;
  try {
    Platform::volumeSpace(directory / "missing");
    // Reached only when nothing was thrown. The error must also carry the path asked for, not just
    // the code.
    FAIL() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.path1(), directory / "missing");
  }
}

}  // namespace
