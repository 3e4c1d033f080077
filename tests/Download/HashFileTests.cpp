#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "InstallerCore/Manifest.hpp"
#include "support/ReleaseServer.hpp"
#include "support/TemporaryDirectory.hpp"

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

// Sizes around a multiple of the read size: a digest that drops, repeats or reorders a chunk
// differs.
TEST(DownloadHashFile, MatchesAnIndependentDigestAcrossReadBoundaries) {
  const std::size_t mebibyte = 1 << 20;
  const std::size_t sizes[] = {1, mebibyte - 1, mebibyte, mebibyte + 1, 3 * mebibyte + 17};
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
