// The file layer's questions about names: the status of what is at a name, links followed or not,
// the first bytes of a file, reads at an offset, and the directory calls of the core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "FileErrors.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Unprivileged.hpp"

namespace {

namespace fs = std::filesystem;
using Platform::Links;
using TalvoTest::TemporaryDirectory;
using TalvoTest::writeFile;

using PlatformTest::errorOf;

// Each test gets its own fixture object, so the names are made afresh and a test may chown, empty
// or add files without affecting the next one.
class FileNames : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // declaration order.
  TemporaryDirectory directory;
  fs::path file = directory / "file";
  fs::path link = directory / "link";
  fs::path dangling = directory / "dangling";
  fs::path loop = directory / "loop";
  void SetUp() override {
    writeFile(file, "0123456789");
    fs::create_symlink(file, link);
    // Creating a symbolic link does not check its target, so this succeeds although nothing is
    // ever made at "missing". The tests rely on that name staying free.
    fs::create_symlink(directory / "missing", dangling);
    // The link names itself, so following it can never reach a file; only a question about the
    // link itself has an answer.
    fs::create_symlink(loop, loop);
  }
};

TEST_F(FileNames, StatusFollowsLinksOnlyWhenAskedAndFindsNothingWhereTheyLeadNowhere) {
  using Type = fs::file_type;
  struct Case {
    const char* what;
    fs::path at;
    Links links;
    std::optional<Type> expected;  // nothing: no file there
  };
  const Case cases[] = {
      {"a file", file, Links::follow, Type::regular},
      {"a file, links refused", file, Links::refuse, Type::regular},
      {"a link to a file", link, Links::follow, Type::regular},
      {"the link itself", link, Links::refuse, Type::symlink},
      {"a dangling link", dangling, Links::follow, std::nullopt},
      {"a dangling link itself", dangling, Links::refuse, Type::symlink},
      {"a loop of links", loop, Links::follow, std::nullopt},
      {"a loop of links itself", loop, Links::refuse, Type::symlink},
      {"a missing name", directory / "missing", Links::follow, std::nullopt},
      {"a name below a file", file / "below", Links::follow, std::nullopt},
      {"a folder", directory.path(), Links::follow, Type::directory},
  };
  for (const auto& c : cases) {
    const auto status = Platform::fileStatus(c.at, c.links);
    // Stops the test on a mismatch, so that below, a present status guarantees that the expected
    // type can be dereferenced too.
    ASSERT_EQ(status.has_value(), c.expected.has_value()) << c.what;
    if (status) {
      EXPECT_EQ(status->type, *c.expected) << c.what;
    }
  }
  // Followed, the status is the target's: its size, its identity and its owner.
  const auto followed = Platform::fileStatus(link, Links::follow);
  // The name is a regular file and no link, so this status is the reference that the followed one
  // must match.
  const auto target = Platform::linkStatus(file);
  ASSERT_TRUE(followed && target);
  EXPECT_TRUE(followed->sameFile(*target));
  EXPECT_EQ(followed->size, 10);
  EXPECT_EQ(followed->owner, Platform::currentUser());
}

TEST_F(FileNames, TheOwnerIsTheFilesOwnerNotTheReaders) {
  // Root is user 0, so after the chown below the file's owner and the reader differ, and a status
  // that reported the reader would be caught.
  if (Platform::currentUser() != 0) {
    GTEST_SKIP() << "only root can give a file to another account";
  }
  constexpr std::uint32_t other = 65534;  // nobody
  // A group of -1 leaves the file's group unchanged.
  ASSERT_EQ(::chown(file.c_str(), other, static_cast<gid_t>(-1)), 0);
  const auto status = Platform::linkStatus(file);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->owner, other);
  EXPECT_NE(status->owner, Platform::currentUser());
}

TEST_F(FileNames, APrefixIsAtMostTheFirstBytesOfARegularFile) {
  EXPECT_EQ(Platform::readFilePrefix(file, 4), "0123");
  EXPECT_EQ(Platform::readFilePrefix(file, 10), "0123456789");
  EXPECT_EQ(Platform::readFilePrefix(file, 4096), "0123456789") << "a shorter file is no error";
  EXPECT_EQ(Platform::readFilePrefix(link, 4), "0123");
  // With links refused, a link as the last part of the path is an error and not an empty prefix,
  // even though its target is readable.
  EXPECT_EQ(errorOf([&] { Platform::readFilePrefix(link, 4, Links::refuse); }),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(errorOf([&] { Platform::readFilePrefix(directory / "missing", 4); }),
            std::errc::no_such_file_or_directory);
  writeFile(file, "");
  EXPECT_EQ(Platform::readFilePrefix(file, 4096), "");
}

TEST_F(FileNames, AReadAtAnOffsetLeavesThePositionAndEndsAtTheEnd) {
  auto fd = Platform::openFile(file, O_RDONLY);
  char buffer[8] = {};
  // The count comes before the offset: 4 bytes from offset 6 of the ten are "6789".
  EXPECT_EQ(Platform::readAt(fd.get(), buffer, 4, 6, file), 4U);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  // Only offsets 8 and 9 remain, so 2 of the 8 bytes asked for are read.
  EXPECT_EQ(Platform::readAt(fd.get(), buffer, 8, 8, file), 2U) << "fewer at the end";
  EXPECT_EQ(Platform::readAt(fd.get(), buffer, 8, 10, file), 0U) << "none past it";
  // Reading everything starts at the descriptor's position, so getting all ten digits shows that
  // the reads above left it at 0.
  EXPECT_EQ(Platform::readAll(fd.get(), file), "0123456789") << "the position never moved";
  auto writeOnly = Platform::openFile(file, O_WRONLY);
  EXPECT_EQ(errorOf([&] { Platform::readAt(writeOnly.get(), buffer, 4, 0, file); }),
            std::errc::bad_file_descriptor);
}

TEST_F(FileNames, ANewDirectoryIsMadeOnlyWhereNothingIsAndGoesOnlyWhenEmpty) {
  const auto made = directory / "made";
  ::umask(022);
  Platform::createDirectory(made, 0700);
  struct stat information {};
  ASSERT_EQ(::lstat(made.c_str(), &information), 0);
  EXPECT_TRUE(S_ISDIR(information.st_mode));
  // The mask drops the file type bits and keeps the permissions. A umask of 022 takes nothing from
  // 0700, so the mode arrives whole.
  EXPECT_EQ(information.st_mode & 07777, 0700U);
  // A directory, a file and a dangling link each count as taken, since the name itself exists even
  // when its target does not.
  for (const auto& taken : {made, file, dangling}) {
    EXPECT_EQ(errorOf([&] { Platform::createDirectory(taken, 0700); }), std::errc::file_exists)
        << taken;
  }
  EXPECT_FALSE(fs::exists(directory / "missing")) << "never through the dangling link";
  // The parent does not exist either, and it is not created along the way.
  EXPECT_EQ(errorOf([&] { Platform::createDirectory(directory / "missing" / "below", 0700); }),
            std::errc::no_such_file_or_directory);

  writeFile(made / "inside", "");
  // The directory must survive this refusal, because the removal further down expects to find it,
  // empty by then.
  EXPECT_EQ(errorOf([&] { Platform::removeEmptyDirectory(made); }), std::errc::directory_not_empty);
  EXPECT_EQ(errorOf([&] { Platform::removeEmptyDirectory(file); }), std::errc::not_a_directory);
  fs::remove(made / "inside");
  EXPECT_TRUE(Platform::removeEmptyDirectory(made));
  // A missing directory is reported as false and not as an error, unlike the two refusals above.
  EXPECT_FALSE(Platform::removeEmptyDirectory(made)) << "nothing there";
}

TEST_F(FileNames, WritableSaysWhatThisProcessMayWrite) {
  EXPECT_TRUE(Platform::isWritable(directory.path()));
  EXPECT_TRUE(Platform::isWritable(file));
  EXPECT_FALSE(Platform::isWritable(directory / "missing"));
  // The question goes through the link to its missing target, so the answer is the same as for the
  // missing name.
  EXPECT_FALSE(Platform::isWritable(dangling));
  // Another account, whom the test's private folder shuts out, may not.
  const fs::path folder = directory.path();
  // The answer comes back as an int: 1 would mean writable, so 0 is the refusal expected here.
  EXPECT_EQ(TalvoTest::runUnprivileged([&] { return Platform::isWritable(folder) ? 1 : 0; }), 0);
}

}  // namespace
