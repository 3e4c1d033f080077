// The private cache directory comes back as exactly 0700 from any permissions its owner left,
// also from those that deny the owner reading or searching it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Installation.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

TEST(DownloadPrivateCacheReview, AnyPermissionsOfTheOwnersDirectoryBecome0700) {
  TalvoTest::TemporaryDirectory directory;
  Platform::System system;
  system.home = directory.path();
  system.cachesDirectory = directory / "Caches";
  const auto expected = system.cachesDirectory / InstallerCore::BuildConfig::installerIdentifier();
  for (mode_t found : {0000, 0100, 0200, 0300, 0600, 0711, 0770, 01777}) {
    SCOPED_TRACE(found);
    std::filesystem::create_directories(expected);
    ASSERT_EQ(::chmod(expected.c_str(), found), 0);
    EXPECT_EQ(InstallerCore::privateCache(system), expected);
    struct stat status {};
    ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
  }
}

}  // namespace
