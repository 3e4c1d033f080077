/*
 * Checks how the private cache directory is created, brought to 0700 and refused. The fixture
 * points a Platform::System at a temporary directory, so each test calls privateCache on a path of
 * its own and then reads the state back from disk, its permissions through modeOf. Obstacles are
 * told apart by exception type: a link raises the core's InstallerError, a plain file the
 * platform's filesystem_error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using InstallerCore::privateCache;
using TalvoTest::TemporaryDirectory;

// Uses lstat, so a link would report its own mode, not its target's. The mask keeps the set-id and
// sticky bits: a directory found at 01777 must lose its sticky bit too before it compares equal to
// 0700.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class DownloadPrivateCache : public ::testing::Test {
 protected:
  DownloadPrivateCache() {
    system.home = directory.path();
    system.cachesDirectory = directory / "Library" / "Caches";
    expected = system.cachesDirectory / InstallerCore::BuildConfig::installerIdentifier();
  }
  TemporaryDirectory directory;
  Platform::System system;
  std::filesystem::path expected;
};

TEST_F(DownloadPrivateCache, CreatesTheDirectoryAndMissingParentsAsPrivate) {
  EXPECT_EQ(privateCache(system), expected);
  EXPECT_TRUE(std::filesystem::is_directory(expected));
  EXPECT_EQ(modeOf(expected), 0700);
  EXPECT_EQ(modeOf(system.cachesDirectory) & 0077, 0) << "a created parent is private too";
  // A second call finds the directory already there and must return the same path without an
  // error.
  EXPECT_EQ(privateCache(system), expected);
  EXPECT_TRUE(std::filesystem::is_empty(expected));
}

// Any permissions the owner left come back as exactly 0700, also those that deny the owner
// reading or searching the directory.
TEST_F(DownloadPrivateCache, NarrowsOrWidensAnExistingDirectoryToOwnerOnly) {
  for (mode_t found : {0755, 0500, 0777, 0000, 0100, 0200, 0300, 0600, 0711, 0770, 01777}) {
    SCOPED_TRACE(found);
    // Creates the directory on the first pass only; later passes find the one that the previous
    // call left at 0700.
    std::filesystem::create_directories(expected);
    ASSERT_EQ(::chmod(expected.c_str(), found), 0);
    EXPECT_EQ(privateCache(system), expected);
    EXPECT_EQ(modeOf(expected), 0700);
  }
}

TEST_F(DownloadPrivateCache, RefusesASymbolicLinkEvenToARealDirectory) {
  auto elsewhere = directory / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  std::filesystem::create_directories(system.cachesDirectory);
  std::filesystem::create_directory_symlink(elsewhere, expected);
  try {
    privateCache(system);
    FAIL() << "a link was accepted";
  } catch (const InstallerCore::InstallerError& error) {
    EXPECT_EQ(error.message(), "Unsafe cache directory");
  }
  EXPECT_EQ(modeOf(elsewhere), 0755) << "nothing is changed through the link";
}

TEST_F(DownloadPrivateCache, APlainFileInTheWayIsThePlatformsError) {
  std::filesystem::create_directories(system.cachesDirectory);
  TalvoTest::writeFile(expected, "not a directory");
  try {
    privateCache(system);
    FAIL() << "a file was accepted";
  } catch (const InstallerCore::InstallerError& error) {
    FAIL() << "got the core's error " << error.message();
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
}

TEST_F(DownloadPrivateCache, ADeletedDirectoryComesBackEmpty) {
  auto location = privateCache(system);
  // Puts content in the directory, so that the one created again can be shown to hold nothing of
  // it.
  TalvoTest::writeFile(location / "events.jsonl", "{}\n");
  std::filesystem::remove_all(location);
  EXPECT_EQ(privateCache(system), expected);
  EXPECT_TRUE(std::filesystem::is_empty(expected));
  EXPECT_EQ(modeOf(expected), 0700);
}

}  // namespace
