#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/Sha512.hpp"
#include "Platform/FileIO.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestBytes.hpp"

namespace {

using InstallerCore::hashFile;
using TalvoTest::TemporaryDirectory;

struct KnownDigest {
  const char* name;
  std::string contents;
  std::string digest;
};

TEST(DownloadHashFile, KnownAnswers) {
  const KnownDigest cases[] = {
      {"empty", "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877"
       "eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  TemporaryDirectory directory;
  for (const auto& known : cases) {
    SCOPED_TRACE(known.name);
    auto file = directory / known.name;
    TalvoTest::writeFile(file, known.contents);
    EXPECT_EQ(hashFile(file), known.digest);
  }
}

// Sizes around a multiple of the read sizes, and on both sides of the 4 MiB from which the file
// is read ahead on a thread of its own (in 128 KiB pieces, eight at a time): a digest that drops,
// repeats or reorders a piece differs.
TEST(DownloadHashFile, MatchesAnIndependentDigestAcrossReadBoundaries) {
  const std::size_t mebibyte = 1 << 20;
  const std::size_t sizes[] = {1,
                               mebibyte - 1,
                               mebibyte,
                               mebibyte + 1,
                               3 * mebibyte + 17,
                               4 * mebibyte - 1,
                               4 * mebibyte,
                               4 * mebibyte + 1,
                               5 * mebibyte + 128 * 1024 * 8 + 17};
  TemporaryDirectory directory;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto bytes = TalvoTest::randomBytes(size, static_cast<std::uint32_t>(size));
    auto file = directory / "image.dmg";
    TalvoTest::writeFile(file, bytes);
    auto digest = hashFile(file);
    EXPECT_EQ(digest, TalvoTest::sha512Hex(bytes));
    EXPECT_EQ(digest.size(), 128u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// A range of a large file: read ahead from an offset, up to a length or to the end of the file.
TEST(DownloadHashFile, ARangeReadAheadIsExactlyThatRange) {
  const auto bytes = TalvoTest::randomBytes(6 * 1024 * 1024 + 5, 77);
  struct Range {
    const char* name;
    std::int64_t offset, length;
    std::size_t expected;  // bytes hashed
  };
  const Range ranges[] = {
      {"from an offset to the end", 1000, -1, bytes.size() - 1000},
      {"a length from an offset", 12'345, 5 * 1024 * 1024, 5 * 1024 * 1024},
      {"a length past the end", 1 << 20, 8 * 1024 * 1024, bytes.size() - (1 << 20)},
  };
  TemporaryDirectory directory;
  const auto file = directory / "image.dmg";
  TalvoTest::writeFile(file, bytes);
  auto fd = Platform::openNoFollow(file, O_RDONLY);
  for (const auto& range : ranges) {
    SCOPED_TRACE(range.name);
    InstallerCore::Sha512 digest;
    EXPECT_EQ(InstallerCore::digestFile(digest, fd.get(), file, range.offset, range.length),
              static_cast<std::int64_t>(range.expected));
    EXPECT_EQ(digest.hexDigest(), TalvoTest::sha512Hex(bytes.substr(
                                      static_cast<std::size_t>(range.offset), range.expected)));
  }
}

TEST(DownloadHashFile, AReadFailureOfALargeFileIsTheFilesError) {
  TemporaryDirectory directory;
  const auto file = directory / "image.dmg";
  TalvoTest::writeFile(file, std::string(5 * 1024 * 1024, 'x'));
  // Open for writing only: its size is known, every read fails with EBADF.
  auto fd = Platform::openNoFollow(file, O_WRONLY);
  InstallerCore::Sha512 digest;
  try {
    InstallerCore::digestFile(digest, fd.get(), file);
    ADD_FAILURE() << "a read failure must be thrown";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), EBADF);
    EXPECT_EQ(error.path1(), file);
    EXPECT_NE(std::string(error.what()).find("Cannot read file for hashing"), std::string::npos);
  }
}

TEST(DownloadHashFile, FailuresAreFileSystemErrorsWithTheirErrno) {
  TemporaryDirectory directory;
  try {
    hashFile(directory / "missing.dmg");
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.path1(), directory / "missing.dmg");
  }
  try {
    hashFile(directory.path());
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }
}

// The file hashed is the one at the name: a link there, even to the right image, is refused.
TEST(DownloadHashFile, RefusesASymbolicLink) {
  TemporaryDirectory directory;
  TalvoTest::writeFile(directory / "elsewhere", "abc");
  std::filesystem::create_symlink(directory / "elsewhere", directory / "image.dmg");
  try {
    hashFile(directory / "image.dmg");
    FAIL() << "the link was followed";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::too_many_symbolic_link_levels);
  }
}

}  // namespace
