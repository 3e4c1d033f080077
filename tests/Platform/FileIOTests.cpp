// The file layer: links are never followed where it says so, writes are whole, a replacement is
// atomic and leaves nothing behind, and the text checks are strict.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FileErrors.hpp"
#include "Platform/FileIO.hpp"
#include "support/HostileFiles.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::readFile;
using TalvoTest::TemporaryDirectory;
using TalvoTest::writeFile;

// lstat makes a link report its own mode instead of its target's. The mask 07777 drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray 01000 shows up in a comparison
// with 0700u. status starts zeroed, so after a failed lstat the test records the failure and goes
// on with mode 0.
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

using PlatformTest::errorOf;

// Everything in the directory but the names given: what a replacement left behind.
std::vector<std::string> entriesOf(const fs::path& directory) {
  // No name is filtered out: the iterator skips just the dot and dot-dot entries, so a hidden
  // temporary file would be listed as well.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object per test, so no test sees another's files. Members are
// initialised in declaration order, and the three paths are built from directory, so it has to
// stay first. The paths are just names: nothing exists at them until a test creates it.
class FileLayer : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  fs::path file = directory / "file";
  fs::path victim = directory / "victim";
  fs::path link = directory / "link";
  void makeLinkToVictim() {
    // The content is 8 bytes long, and the size limits of 7 and 8 in the tests below depend on
    // that.
    writeFile(victim, "precious");
    fs::create_symlink(victim, link);
  }
};

TEST_F(FileLayer, OpenNoFollowRefusesALinkWithELOOPAndOpensAFile) {
  makeLinkToVictim();
  EXPECT_EQ(errorOf([&] { Platform::openNoFollow(link, O_RDONLY); }),
            std::errc::too_many_symbolic_link_levels);
  // With O_TRUNC a followed link would empty the victim before anything was written, which is why
  // its content is read back next.
  EXPECT_EQ(errorOf([&] { Platform::openNoFollow(link, O_WRONLY | O_CREAT | O_TRUNC); }),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(readFile(victim), "precious");
  // The same file opens under its own name, so it was the link that caused the refusals above.
  EXPECT_TRUE(Platform::openNoFollow(victim, O_RDONLY));
  EXPECT_EQ(errorOf([&] { Platform::openNoFollow(directory / "missing", O_RDONLY); }),
            std::errc::no_such_file_or_directory);
}

TEST_F(FileLayer, OpenForAppendCreatesAPrivateFileAppendsAndRefusesALink) {
  ::umask(022);
  {
    auto fd = Platform::openForAppend(file);
    Platform::writeAll(fd.get(), "one\n", file);
  }
  // Under the umask 022 a file created with 0666 would end up as 0644; 0600 shows that the
  // creation mode itself is private.
  EXPECT_EQ(modeOf(file), 0600u);
  {
    auto fd = Platform::openForAppend(file);
    // A plain descriptor would now overwrite "one" with "two". In append mode the kernel moves to
    // the end before a write, so this seek has no effect on where the text lands.
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    Platform::writeAll(fd.get(), "two\n", file);
  }
  EXPECT_EQ(readFile(file), "one\ntwo\n") << "appends, wherever the position was moved";
  makeLinkToVictim();
  EXPECT_EQ(errorOf([&] { Platform::openForAppend(link); }),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(FileLayer, WriteAllWritesEverythingThroughShortWritesAndReportsTheErrno) {
  // A pipe takes at most its buffer per write while the reader drains it: every write is short.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The two objects own the pipe ends from here on, so an end must be closed through its object
  // and not by number.
  Platform::FileDescriptor reader(ends[0]), writer(ends[1]);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The pattern shifts by one from one 4096-byte block to the next: byte 0 is 0, while byte 4096
    // is 28672 + 1, which is 1 modulo 256. A lost, repeated or swapped block therefore changes the
    // result.
    bytes[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::string received;
  // The reader needs a thread of its own. 4 MiB do not fit in a pipe, so writeAll would block for
  // good if nothing drained it.
  std::thread drain([&] { received = Platform::readAll(reader.get(), "pipe"); });
  Platform::writeAll(writer.get(), bytes, "pipe");
  // The reader sees the end of the data once the write end is closed. Joining before this reset
  // would wait forever.
  writer.reset();
  drain.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 4 MiB.
  EXPECT_TRUE(received == bytes);

  // This device opens normally and fails writes with ENOSPC, so the error has to come out of
  // writeAll.
  auto full = Platform::openFile("/dev/full", O_WRONLY);
  EXPECT_EQ(errorOf([&] { Platform::writeAll(full.get(), "x", "/dev/full"); }),
            std::errc::no_space_on_device);
}

TEST_F(FileLayer, ReadAllStopsAtItsLimitWithEFBIG) {
  writeFile(file, std::string(100, 'a'));
  {
    auto fd = Platform::openFile(file, O_RDONLY);
    EXPECT_EQ(Platform::readAll(fd.get(), file, 100), std::string(100, 'a'));
  }
  // A new descriptor starts at offset 0. The limit is inclusive: 100 bytes pass with a limit of
  // 100 and fail with 99.
  auto fd = Platform::openFile(file, O_RDONLY);
  EXPECT_EQ(errorOf([&] { Platform::readAll(fd.get(), file, 99); }), std::errc::file_too_large);
}

TEST_F(FileLayer, TheBoundedReadReadsARegularFileUpToItsLimitAndFollowsLinksOnlyWhenAllowed) {
  makeLinkToVictim();
  EXPECT_EQ(Platform::readFile(victim, 8), "precious") << "exactly the limit";
  EXPECT_EQ(errorOf([&] { Platform::readFile(victim, 7); }), std::errc::file_too_large);
  EXPECT_EQ(Platform::readFile(link, 8), "precious");
  // Following is the default, as the call above shows; a caller that must not follow has to pass
  // Links::refuse.
  EXPECT_EQ(errorOf([&] { Platform::readFile(link, 8, Platform::Links::refuse); }),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(Platform::readFile(victim, 8, Platform::Links::refuse), "precious");
  EXPECT_EQ(errorOf([&] { Platform::readFile(directory / "missing", 8); }),
            std::errc::no_such_file_or_directory);
  writeFile(file, "");
  // Zero bytes do not exceed a limit of zero, so an empty file is a result and not an error.
  EXPECT_EQ(Platform::readFile(file, 0), "");
}

TEST_F(FileLayer, TheBoundedReadStopsAFileThatHoldsMoreThanItsSizeSays) {
  // A file that grows while it is read looks like this one: its size says nothing (0), its
  // content goes on. The read stops at the limit instead of trusting the size.
  EXPECT_GT(Platform::readFile("/proc/self/maps", 1 << 20).size(), 16U);
  EXPECT_EQ(errorOf([&] { Platform::readFile("/proc/self/maps", 16); }), std::errc::file_too_large);
}

// The parameter brings a plant function that creates the entry at a path, the refusal expected
// when it is read, and a name for the test.
class BoundedRead : public ::testing::TestWithParam<TalvoTest::HostileFile> {};

TEST_P(BoundedRead, RefusesWhatIsNotASmallRegularFileWithoutBlocking) {
  TemporaryDirectory directory;
  const auto at = directory / "planted";
  GetParam().plant(at);
  for (auto links : {Platform::Links::follow, Platform::Links::refuse}) {
    const auto expected = links == Platform::Links::refuse && fs::is_symlink(at)
                              ? std::errc::too_many_symbolic_link_levels
                              : GetParam().refusal;
    const auto error = errorOf([&] { Platform::readFile(at, 1 << 20, links); });
    EXPECT_EQ(error, expected) << error.message();
    // The first bytes are refused alike, except from a file that is merely large.
    if (expected != std::errc::file_too_large) {
      EXPECT_EQ(errorOf([&] { Platform::readFilePrefix(at, 4096, links); }), expected);
    } else {
      EXPECT_EQ(Platform::readFilePrefix(at, 4096, links).size(), 4096U);
    }
    // The same refusal for a reader that opened the file itself, without blocking.
    if (links == Platform::Links::follow) {
      auto fd = Platform::openFile(at, O_RDONLY | O_NONBLOCK);
      EXPECT_EQ(errorOf([&] { Platform::readOpenFile(fd.get(), at, 1 << 20); }), expected);
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so the free-form name
// goes through testName.
INSTANTIATE_TEST_SUITE_P(PlantedFiles, BoundedRead, ::testing::ValuesIn(TalvoTest::hostileFiles()),
                         [](const auto& info) { return TalvoTest::testName(info.param.name); });

TEST_F(FileLayer, StatusDescribesTheLinkItselfAndNothingForAMissingFile) {
  makeLinkToVictim();
  auto linkItself = Platform::linkStatus(link);
  ASSERT_TRUE(linkItself);
  EXPECT_TRUE(linkItself->isLink());
  auto target = Platform::linkStatus(victim);
  ASSERT_TRUE(target);
  EXPECT_TRUE(target->isRegular());
  EXPECT_EQ(target->size, 8);
  EXPECT_FALSE(Platform::linkStatus(directory / "missing"));
  EXPECT_FALSE(Platform::linkStatus(victim / "below-a-file")) << "ENOTDIR is nothing there too";
  auto fd = Platform::openFile(victim, O_RDONLY);
  // The status taken from the descriptor matches the one taken by path, which is how a caller can
  // tell that it opened the file it had looked at. The link counts as a different file from its
  // target.
  EXPECT_TRUE(Platform::fileStatus(fd.get(), victim).sameFile(*target));
  EXPECT_FALSE(linkItself->sameFile(*target));
}

TEST_F(FileLayer, EmptyFileTruncatesAndRewindsSeekToEndReportsTheSize) {
  writeFile(file, "0123456789");
  auto fd = Platform::openNoFollow(file, O_RDWR);
  // This moves the descriptor to offset 10. Without going back to the start after the truncation,
  // the later write would leave a hole of ten zero bytes before "new".
  EXPECT_EQ(Platform::seekToEnd(fd.get(), file), 10);
  Platform::emptyFile(fd.get(), file);
  EXPECT_EQ(Platform::seekToEnd(fd.get(), file), 0);
  Platform::writeAll(fd.get(), "new", file);
  Platform::syncFile(fd.get(), file);
  // Ownership moves into the call, so fd must not be used afterwards.
  Platform::closeFile(std::move(fd), file);
  EXPECT_EQ(readFile(file), "new");
}

TEST_F(FileLayer, RemoveFileRemovesALinkNotItsTargetAndSaysWhenNothingWasThere) {
  makeLinkToVictim();
  EXPECT_TRUE(Platform::removeFile(link));
  // fs::exists on the path alone would follow the link and answer for the victim; symlink_status
  // asks about the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(Platform::removeFile(link));
  EXPECT_EQ(errorOf([&] { Platform::removeFile(directory.path()); }), std::errc::is_a_directory);
}

TEST_F(FileLayer, AtomicReplacementPutsTheNewContentInPlaceWithItsModeAndLeavesNothingElse) {
  ::umask(077);
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a visible tail.
  writeFile(file, "the old version, rather long");
  Platform::writeFileAtomically(file, "new", 0644);
  EXPECT_EQ(readFile(file), "new");
  // The umask 077 would reduce a creation mode of 0644 to 0600, so the mode must have been set
  // apart from creation.
  EXPECT_EQ(modeOf(file), 0644u) << "the mode given, not the umask's";
  Platform::writeFileAtomically(directory / "fresh", "", 0600);
  EXPECT_EQ(readFile(directory / "fresh"), "");
  EXPECT_EQ(modeOf(directory / "fresh"), 0600u);
  EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"file", "fresh"}));
}

TEST_F(FileLayer, AnUncommittedReplacementKeepsTheOldFileAndRemovesItsTemporary) {
  writeFile(file, "old");
  {
    Platform::AtomicReplacement replacement(file);
    replacement.write("half of the new");
    // Writing alone does not touch the target. The block then ends without a commit, which leaves
    // the cleaning up to the destructor.
    EXPECT_EQ(entriesOf(directory.path()).size(), 2u) << "the temporary file is beside it";
  }
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"file"}));
}

TEST_F(FileLayer, AReplacementReplacesALinkAndNeverWritesThroughIt) {
  makeLinkToVictim();
  // The new file takes over the link's directory entry, so the path becomes a regular file and the
  // victim is out of reach.
  Platform::writeFileAtomically(link, "replaced");
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readFile(link), "replaced");
  EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(FileLayer, AReplacementInAnOpenDirectoryWritesThere) {
  fs::create_directory(directory / "inner");
  auto inner = Platform::openFile(directory / "inner", O_RDONLY | O_DIRECTORY);
  // The name is resolved against the directory descriptor. get() lends the descriptor without
  // giving it away, so inner has to outlive the replacement; being declared first, it is destroyed
  // last.
  Platform::AtomicReplacement replacement(inner.get(), "state", "inner/state", 0600);
  replacement.write("through the descriptor");
  replacement.commit();
  EXPECT_EQ(readFile(directory / "inner" / "state"), "through the descriptor");
  // The name must be a single component: one with a slash could lead out of the open directory and
  // is refused with EINVAL.
  EXPECT_EQ(errorOf([&] { Platform::AtomicReplacement(inner.get(), "a/b", "a/b"); }),
            std::errc::invalid_argument);
}

TEST_F(FileLayer, AReplacementThatCannotBeginIsTheFileSystemsError) {
  // Without a parent directory there is no place for the temporary file, so this fails before
  // anything is written.
  EXPECT_EQ(errorOf([&] { Platform::writeFileAtomically(directory / "missing" / "file", "x"); }),
            std::errc::no_such_file_or_directory);
  // Renaming a file over a directory fails: the old directory stays, the temporary goes.
  fs::create_directory(file);
  EXPECT_EQ(errorOf([&] { Platform::writeFileAtomically(file, "x"); }), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(entriesOf(directory.path()), (std::vector<std::string>{"file"}));
}

TEST_F(FileLayer, SetDirectoryModeWorksOnTheDirectoryItselfEvenWhenItDeniesReading) {
  auto target = directory / "private";
  // 0000 denies everything, 0100 allows passing through but not listing, and 0300 adds writing.
  // 01777 carries the sticky bit, which has to be gone afterwards because modeOf reports it.
  for (unsigned found : {0755u, 0000u, 0100u, 0300u, 01777u}) {
    // The trace prints the mode in decimal, so 0755 appears as 493.
    SCOPED_TRACE(found);
    fs::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), found), 0);
    Platform::setDirectoryMode(target, 0700);
    EXPECT_EQ(modeOf(target), 0700u);
  }
  Platform::setDirectoryMode(target.string() + "/", 0750);
  EXPECT_EQ(modeOf(target), 0750u) << "a trailing slash names the same directory";
}

TEST_F(FileLayer, SetDirectoryModeRefusesALinkAndAFile) {
  auto elsewhere = directory / "elsewhere";
  fs::create_directory(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory_symlink(elsewhere, link);
  EXPECT_EQ(errorOf([&] { Platform::setDirectoryMode(link, 0700); }),
            std::errc::too_many_symbolic_link_levels);
  // The target started at 0755, so a call that went through the link would have left 0700 here.
  EXPECT_EQ(modeOf(elsewhere), 0755u);
  writeFile(file, "");
  EXPECT_EQ(errorOf([&] { Platform::setDirectoryMode(file, 0700); }), std::errc::not_a_directory);
}

TEST_F(FileLayer, CreateDirectoriesCreatesMissingParentsWithTheModeAndAcceptsExistingOnes) {
  ::umask(022);
  auto deep = directory / "a" / "b" / "c";
  Platform::createDirectories(deep, 0700);
  // The parents are checked as well as the last folder. Created with the usual 0777 under the
  // umask 022, they would be open to others at 0755.
  for (const auto& created : {directory / "a", directory / "a" / "b", deep}) {
    EXPECT_EQ(modeOf(created), 0700u) << created;
  }
  Platform::createDirectories(deep, 0700);
  fs::create_directory_symlink(deep, link);
  Platform::createDirectories(link, 0700);  // a link to a directory is accepted as it is
  writeFile(file, "");
  EXPECT_EQ(errorOf([&] { Platform::createDirectories(file, 0700); }), std::errc::file_exists);
  // A file in a parent's place gives EEXIST, the same error as a file at the path itself, and not
  // ENOTDIR.
  EXPECT_EQ(errorOf([&] { Platform::createDirectories(file / "below", 0700); }),
            std::errc::file_exists);
}

TEST(FileIOText, UTF8IsCheckedStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Accepted and refused sequences lie on both sides of the same border, for example the last one
  // before the surrogates and the high surrogate. The text with a NUL needs its length given,
  // since the literal would otherwise end at "a".
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "etag-\"abc\"", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte F7", "\xF7\xBF\xBF\xBF", false},
      {"lead byte F8", "\xF8\x88\x80\x80\x80", false},
      {"lone continuation", "\x80", false},
      {"truncated", "\xE2\x82", false},
      {"continuation missing mid-text", "\xE2\x28\xA1", false},
      {"byte FF", "\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Platform::isValidUTF8(c.text), c.valid) << c.name;
  }
}

TEST(FileIOText, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(Platform::hexEncode(""), "");
  // The length keeps the leading NUL. 0x0f must keep its zero digit, and 0xff must be taken as an
  // unsigned byte, since a sign-extended char would print more than two digits.
  EXPECT_EQ(Platform::hexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Platform::hexEncode("Az"), "417a");
}

}  // namespace

namespace {

TEST_F(FileLayer, RemoveTreeTakesReadOnlyFoldersAndNeverFollowsALink) {
  auto tree = directory / "tree";
  writeFile(victim, "precious");
  fs::create_directories(tree / "a" / "b");
  writeFile(tree / "a" / "b" / "file", "x");
  fs::create_symlink(victim, tree / "a" / "to-victim");
  // This link leads back to the folder that holds the tree and the victim, so following it would
  // delete both.
  fs::create_directory_symlink(directory.path(), tree / "a" / "to-outside");
  // Folders as a read-only volume leaves them, and one its owner locked entirely.
  ASSERT_EQ(::chmod((tree / "a" / "b").c_str(), 0000), 0);
  // Removing an entry takes write permission on its folder, and listing takes read permission.
  // None of the three folders grants its owner both, so the removal has to change modes on its way
  // down.
  ASSERT_EQ(::chmod((tree / "a").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(tree.c_str(), 0500), 0);

  Platform::removeTree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(readFile(victim), "precious");
  // The outer folder keeps its owner's permissions although to-outside names it, so changes of
  // mode did not pass through the link either.
  EXPECT_EQ(modeOf(directory.path()) & 0700, 0700U);
  // Nothing there is not an error; a link itself is removed, not what it names.
  EXPECT_NO_THROW(Platform::removeTree(tree));
  makeLinkToVictim();
  Platform::removeTree(link);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(readFile(victim), "precious");
}

}  // namespace
