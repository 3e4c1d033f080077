/*
 * Drives the pending-install marker through its three calls: begin writes the address of an update
 * channel, shouldResume compares it with the current address, and complete removes it. The Marker
 * fixture gives each test its cache directory; a test plants files there, makes the call, then
 * looks at the disk or the captured log. One table of rows covers a marker that is present, where
 * its text decides. The other covers a missing marker, where a downloaded image decides. A marker
 * that cannot be read throws filesystem_error, while one that cannot be removed is only logged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CacheDirectory.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "Platform/FileIO.hpp"
#include "support/HostileFiles.hpp"
#include "support/TestNames.hpp"

namespace {

namespace fs = std::filesystem;
namespace Pending = InstallerCore::PendingInstallation;
using TalvoTest::CacheDirectory;
using TalvoTest::imageName;
using ::testing::HasSubstr;

// The current address in the tests outside the channel table. That table also spells the same path
// out by hand after the host, so a change here has to be made there too.
constexpr const char* feed = "https://downloads.talvo.app/desktop/mac/latest-mac.yml";
// Only the fixed start of the log line is matched, so the reason that follows it may vary with the
// system.
constexpr const char* deferredLine = "Installer pending task cleanup deferred: ";

// GoogleTest builds a new fixture object for every test and every table row, so a marker left by
// one cannot reach the next.
class Marker : public ::testing::Test {
 protected:
  fs::path marker() const { return cache / "pending-install"; }
  // Puts bytes on disk without going through begin, so that a test can plant an empty marker or
  // one that is not valid UTF-8.
  void writeMarker(const std::string& bytes) const { TalvoTest::writeFile(marker(), bytes); }

  CacheDirectory cache;
};

TEST_F(Marker, BeginWritesExactlyTheAddressBytesAsAPrivateRegularFile) {
  // The query holds two-byte UTF-8 letters. They must reach the file as they are, neither
  // percent-encoded nor changed in any other way.
  const std::string address =
      "https://downloads.talvo.app/desktop/mac/latest-mac.yml?c=\xc3\xa9t\xc3\xa9";
  Pending::begin(cache.path, address);
  EXPECT_EQ(TalvoTest::readFile(marker()), address) << "no line feed, nothing else";
  struct stat status {};
  // lstat looks at the name itself; stat would follow a link and could report a regular file that
  // stands elsewhere.
  ASSERT_EQ(::lstat(marker().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask keeps the set-user-ID, set-group-ID and sticky bits as well as the nine permission
  // bits, so an extra special bit fails the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The second address is shorter than the first, so bytes left over from the earlier marker would
  // show up in the comparison.
  Pending::begin(cache.path, "https://other.example/feed.yml");
  EXPECT_EQ(TalvoTest::readFile(marker()), "https://other.example/feed.yml");
  EXPECT_EQ(fs::directory_iterator(cache.path)->path(), marker()) << "no temporary file left";
}

// Whatever stands at the marker's name, begin leaves a regular file there and changes nothing
// that a link points to.
TEST_F(Marker, BeginReplacesALinkOrADirectoryAtTheMarkersName) {
  // Its text is compared again after every row, which shows that begin neither wrote through a
  // link nor deleted what the link points to.
  const auto target = cache.outside / "precious";
  TalvoTest::writeFile(target, "keep me");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // The rows share one cache directory and run in order, so each must leave the marker's name free
  // for the next one.
  const std::vector<Case> cases = {
      {"a link to a file outside", [&] { cache.link("pending-install", target); }},
      {"a dangling link", [&] { cache.link("pending-install", cache.outside / "absent"); }},
      {"a link to a directory outside", [&] { cache.link("pending-install", cache.outside); }},
      {"an empty directory", [&] { cache.directory("pending-install"); }},
      {"a directory holding a link to a file outside",
       [&] {
         // This folder is not empty, so a plain rmdir would fail on it. Clearing it must remove
         // the inner link as a link and leave the linked file alone.
         auto folder = cache.directory("pending-install");
         fs::create_symlink(target, folder / "inner");
         TalvoTest::writeFile(folder / "old", "old");
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    row.plant();
    Pending::begin(cache.path, feed);
    struct stat status {};
    ASSERT_EQ(::lstat(marker().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(TalvoTest::readFile(marker()), feed);
    EXPECT_EQ(TalvoTest::readFile(target), "keep me");
    EXPECT_TRUE(fs::is_directory(cache.outside));
    // By now the name holds a regular file. Were it left there, the next row could not create its
    // link or folder.
    fs::remove(marker());
  }
}

TEST_F(Marker, BeginThrowsWhenTheDirectoryIsMissing) {
  // begin does not create a missing cache directory; the caller must have made it beforehand.
  EXPECT_THROW(Pending::begin(cache.root / "absent", feed), fs::filesystem_error);
}

struct ChannelCase {
  const char* what;
  // The text stored on disk comes first, then the address the caller uses now. The order matters
  // because the pairing of old and new paths works in one direction only.
  std::string marker, current;
  bool resume;
};

// GoogleTest finds this overload by argument type and names the row in its output instead of
// dumping the bytes of the struct.
void PrintTo(const ChannelCase& row, std::ostream* out) {
  *out << row.what;
}

class MarkerChannel : public Marker, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(MarkerChannel, DecidesWhetherTheMarkerNamesThisChannel) {
  writeMarker(GetParam().marker);
  EXPECT_EQ(Pending::shouldResume(cache.path, GetParam().current), GetParam().resume);
}

// Carries no port and no trailing slash, so a row can append ":8443" or a path directly.
const std::string host = "https://downloads.talvo.app";

// Equal text resumes at once, even if it is no URL. Otherwise scheme, host and port must agree,
// and the old path must lead to the current one: /desktop/channel.json leads to
// /desktop/mac/channel.json or /desktop/mac/latest-mac.yml, never back. Ports are compared as
// written, so ":443" differs from no port although it is the https default, while a bare ":"
// counts as none. A query on the marker does not block a match between the mac paths.
INSTANTIATE_TEST_SUITE_P(
    Rules, MarkerChannel,
    ::testing::Values(
        ChannelCase{"same address", feed, feed, true},
        ChannelCase{"same text that is no URL at all", "not a url", "not a url", true},
        ChannelCase{"old root channel, current channel file", host + "/desktop/channel.json",
                    host + "/desktop/mac/channel.json", true},
        ChannelCase{"old root channel, current feed", host + "/desktop/channel.json",
                    host + "/desktop/mac/latest-mac.yml", true},
        ChannelCase{"mac channel, current feed", host + "/desktop/mac/channel.json",
                    host + "/desktop/mac/latest-mac.yml", true},
        ChannelCase{"mac channel with a query, same path", host + "/desktop/mac/channel.json?x=1",
                    host + "/desktop/mac/channel.json", true},
        ChannelCase{"the pairing is one way", host + "/desktop/mac/latest-mac.yml",
                    host + "/desktop/channel.json", false},
        ChannelCase{"old root channel, current root channel", host + "/desktop/channel.json?a",
                    host + "/desktop/channel.json", false},
        ChannelCase{"same paths, another host", host + "/desktop/channel.json",
                    "https://mirror.talvo.app/desktop/mac/latest-mac.yml", false},
        ChannelCase{"host compared case for case",
                    "https://Downloads.talvo.app/desktop/channel.json",
                    host + "/desktop/mac/latest-mac.yml", false},
        ChannelCase{"same paths, another scheme", "http://downloads.talvo.app/desktop/channel.json",
                    host + "/desktop/mac/latest-mac.yml", false},
        ChannelCase{"an explicit port against none", host + ":443/desktop/channel.json",
                    host + "/desktop/mac/latest-mac.yml", false},
        ChannelCase{"different explicit ports", host + ":8443/desktop/channel.json",
                    host + ":9443/desktop/mac/latest-mac.yml", false},
        ChannelCase{"the same explicit port", host + ":8443/desktop/channel.json",
                    host + ":8443/desktop/mac/latest-mac.yml", true},
        ChannelCase{"an empty port counts as none", host + ":/desktop/channel.json",
                    host + "/desktop/mac/latest-mac.yml", true},
        ChannelCase{"ports that are not numbers prove nothing",
                    host + ":99999/desktop/channel.json",
                    host + ":88888/desktop/mac/latest-mac.yml", false},
        ChannelCase{"another feed path", host + "/desktop/win/channel.json",
                    host + "/desktop/mac/latest-mac.yml", false},
        ChannelCase{"marker text that is no URL", "not a url at all",
                    host + "/desktop/mac/latest-mac.yml", false},
        ChannelCase{"marker with a line feed after the address", std::string(feed) + "\n", feed,
                    false},
        ChannelCase{"empty marker", "", feed, false}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

TEST_F(Marker, AMarkerThatIsNotUTF8IsAReadError) {
  // Three ways to break UTF-8: a byte that never occurs in it, an overlong form of "/", and an
  // encoded surrogate. Each must throw rather than count as a marker for another channel.
  for (const std::string bytes : {"https://downloads.talvo.app/\xff", "\xc0\xaf", "\xed\xa0\x80"}) {
    writeMarker(bytes);
    EXPECT_THROW(Pending::shouldResume(cache.path, feed), fs::filesystem_error);
  }
}

// A marker is read only as what stands at its own name: a link is never followed, even to a
// marker naming this very channel, and a directory is no marker that can be read.
TEST_F(Marker, AMarkerThatCannotBeReadWithoutFollowingALinkIsAReadError) {
  // The linked file names the current channel, so following the link would return true. Only the
  // exception proves that it was not followed.
  TalvoTest::writeFile(cache.outside / "marker", feed);
  cache.link("pending-install", cache.outside / "marker");
  EXPECT_THROW(Pending::shouldResume(cache.path, feed), fs::filesystem_error);
  // Removes the link and not the file it points to, which frees the name for the directory below.
  fs::remove(marker());
  cache.directory("pending-install");
  EXPECT_THROW(Pending::shouldResume(cache.path, feed), fs::filesystem_error);
}

// Whatever else stands at the marker's name is a read error at once: no wait on a FIFO, no
// endless read of a device, no gibibyte read into memory.
TEST_F(Marker, APlantedFileAtTheMarkersNameIsAReadErrorWithoutBlocking) {
  for (const auto& planted : TalvoTest::hostileFiles()) {
    SCOPED_TRACE(planted.name);
    planted.plant(marker());
    EXPECT_THROW(Pending::shouldResume(cache.path, feed), fs::filesystem_error);
    // remove_all works for whatever kind of entry was planted, so the next one finds the name
    // free.
    fs::remove_all(marker());
  }
  // 65,536 spaces after the address are still valid UTF-8, so it is the size that must cause the
  // error, not the encoding.
  writeMarker(std::string(feed) + std::string(64 * 1024, ' '));
  EXPECT_THROW(Pending::shouldResume(cache.path, feed), fs::filesystem_error) << "too large";
}

TEST_F(Marker, AMarkerForAnotherChannelWinsOverADownloadedImage) {
  // This image alone would make shouldResume return true, as the table for a missing marker shows.
  // The marker is therefore consulted first and its answer is final.
  cache.file(imageName(), 1000);
  writeMarker("https://elsewhere.example/desktop/mac/latest-mac.yml");
  EXPECT_FALSE(Pending::shouldResume(cache.path, feed));
}

struct LeftoverCase {
  const char* what;
  // Takes the cache as a parameter because the table is built outside any fixture, before the
  // row's directory exists.
  std::function<void(const CacheDirectory&)> plant;
  bool resume;
};

void PrintTo(const LeftoverCase& row, std::ostream* out) {
  *out << row.what;
}

// Inherits the marker fixture but writes no marker, so shouldResume has to judge the directory by
// its entries.
class NoMarker : public Marker, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(NoMarker, ResumesOnlyForANonEmptyDownloadedImage) {
  GetParam().plant(cache);
  EXPECT_EQ(Pending::shouldResume(cache.path, feed), GetParam().resume);
}

// An entry counts only if it is a regular file of at least one byte whose whole name fits the
// image pattern. Upper case digits, 63 digits instead of 64, or a suffix such as ".part" rule it
// out. One fitting entry is enough, whatever stands beside it.
INSTANTIATE_TEST_SUITE_P(
    Rules, NoMarker,
    ::testing::Values(
        LeftoverCase{"empty directory", [](const auto&) {}, false},
        LeftoverCase{"empty image", [](const auto& c) { c.file(imageName(), 0); }, false},
        LeftoverCase{"one byte image", [](const auto& c) { c.file(imageName(), 1); }, true},
        LeftoverCase{"one byte image with a 64 digit name",
                     [](const auto& c) { c.file(imageName('0', 64), 1); }, true},
        LeftoverCase{"upper case digits", [](const auto& c) { c.file(imageName('A'), 5'000); },
                     false},
        LeftoverCase{"63 digits", [](const auto& c) { c.file(imageName('a', 63), 5'000); }, false},
        LeftoverCase{"validator only", [](const auto& c) { c.file(imageName() + ".etag", 20); },
                     false},
        LeftoverCase{"partial name suffix",
                     [](const auto& c) { c.file(imageName() + ".part", 5'000); }, false},
        LeftoverCase{"other cache files",
                     [](const auto& c) {
                       c.file("events.jsonl", 300);
                       c.file("installer.lock", 0);
                     },
                     false},
        LeftoverCase{"a link with an image name to a large file",
                     [](const auto& c) {
                       // The target holds 1,048,576 bytes, so a size check that followed the link
                       // would wrongly see a non-empty image.
                       TalvoTest::writeFile(c.outside / "large", std::string(1 << 20, 'x'));
                       c.link(imageName(), c.outside / "large");
                     },
                     false},
        LeftoverCase{"a directory with an image name",
                     [](const auto& c) {
                       // A directory can report a size above zero, so the type of the entry has to
                       // be checked and not just its size.
                       auto folder = c.directory(imageName());
                       TalvoTest::writeFile(folder / "content", "x");
                     },
                     false},
        LeftoverCase{"an empty image beside a non-empty one",
                     [](const auto& c) {
                       // Directory order is unspecified, so an empty image that is met first must
                       // not end the search.
                       c.file(imageName('b'), 0);
                       c.file(imageName('c'), 2);
                     },
                     true},
        LeftoverCase{"a hidden entry is listed too", [](const auto& c) { c.file(".hidden", 10); },
                     false}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

TEST_F(Marker, AnUnreadableDirectoryIsAReadError) {
  EXPECT_THROW(Pending::shouldResume(cache.root / "absent", feed), fs::filesystem_error);
  fs::permissions(cache.path, fs::perms::none);
  // Root ignores permission bits, so the call has to run without privileges for the closed
  // directory to matter. The returned number carries the result: 0 for the expected exception, 1
  // if shouldResume returned normally.
  int status = TalvoTest::runUnprivileged([&] {
    try {
      Pending::shouldResume(cache.path, feed);
      return 1;
    } catch (const fs::filesystem_error&) {
      return 0;
    }
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Marker, CompleteRemovesTheMarkerQuietly) {
  Pending::begin(cache.path, feed);
  cache.file(imageName(), 10);
  // The captured text must be empty, so a successful removal writes no log line at all.
  auto log = TalvoTest::capturedLog([&] { Pending::complete(cache.path); });
  EXPECT_FALSE(TalvoTest::standsAt(marker()));
  EXPECT_EQ(log, "");
  EXPECT_TRUE(TalvoTest::standsAt(cache / imageName())) << "only the marker goes";
}

TEST_F(Marker, CompleteWithoutAMarkerDoesNothingAndLogsNothing) {
  cache.file("events.jsonl", 10);
  // A missing marker is an ordinary state for complete, not a failed removal, so the deferred line
  // must not appear.
  auto log = TalvoTest::capturedLog([&] { Pending::complete(cache.path); });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(TalvoTest::standsAt(cache / "events.jsonl"));
}

TEST_F(Marker, CompleteRemovesALinkAtTheMarkersNameNotItsTarget) {
  TalvoTest::writeFile(cache.outside / "marker", feed);
  cache.link("pending-install", cache.outside / "marker");
  Pending::complete(cache.path);
  EXPECT_FALSE(TalvoTest::standsAt(marker()));
  EXPECT_EQ(TalvoTest::readFile(cache.outside / "marker"), feed);
}

TEST_F(Marker, CompleteThatCannotRemoveTheMarkerLogsAndReturns) {
  // The marker has to be written before the permissions are cleared, since afterwards nothing
  // could be created in the directory.
  Pending::begin(cache.path, feed);
  // Deleting a file needs write and search permission on its directory; the mode of the file
  // itself plays no part.
  fs::permissions(cache.path, fs::perms::none);
  auto log = TalvoTest::capturedLog([&] {
    EXPECT_EQ(TalvoTest::runUnprivileged([&] {
                Pending::complete(cache.path);
                return 0;
              }),
              0);
  });
  // Access must come back before shouldResume runs below, or it would throw instead of reading the
  // marker.
  fs::permissions(cache.path, fs::perms::owner_all);
  EXPECT_THAT(log, HasSubstr(deferredLine));
  // Exactly one line feed means that the whole failure was reported in a single log line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(Pending::shouldResume(cache.path, feed)) << "the marker stays for the next start";
}

}  // namespace
