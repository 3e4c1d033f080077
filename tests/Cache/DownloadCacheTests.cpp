/*
 * Checks which entries of a download cache are deleted and which are left, by age for the expiry
 * cleanup and regardless of age for the two removal calls. Tests fill a fresh CacheDirectory, run
 * the call while standard error is captured, then compare what still stands with what their rows
 * expect. The captured text matters as much as the files: leaving an entry of the wrong kind must
 * be silent, while a removal that fails must be logged. Links point to a file beside the cache,
 * which is read again afterwards to show that no link was followed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CacheDirectory.hpp"
#include "InstallerCore/DownloadCache.hpp"
#include "Platform/FileIO.hpp"
#include "support/TestNames.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::CacheDirectory;
using TalvoTest::days;
using TalvoTest::imageName;
using TalvoTest::setAge;
using TalvoTest::standsAt;
using ::testing::HasSubstr;

// Begins the line logged when an image or validator could not be removed.
constexpr const char* deferredLine = "Installer download cache cleanup deferred: ";

// One entry of a cache before tidying, and whether tidying must leave it.
struct Entry {
  // The age counts back from now, so a negative one lies in the future. A fullDirectory gets one
  // file inside, which is what sets it apart from an emptyDirectory during cleanup.
  std::string name;
  enum Kind { file, link, emptyDirectory, fullDirectory } kind = file;
  std::chrono::seconds age{};
  bool stays = true;
};

// All 40 characters are valid lower-case digits, so only the length, neither 64 nor 128, keeps
// this name from being an image's.
std::string hex40() {
  return std::string(40, 'd') + ".dmg";
}

// Three things decide an entry's fate: its name, its kind and its own age. The limit is seven
// days, tested five minutes to either side so that the time the test takes cannot tip a row over.
// An image and its validator are judged apart, so either can go while the other stays. Names that
// nearly match stay however old they are, and so do links and filled directories, but an expired
// empty directory goes.
TEST(CleanExpiredDownloads, JudgesEachCacheFileByItsOwnModificationTime) {
  const std::vector<Entry> entries = {
      {imageName('1'), Entry::file, days(8), false},
      {imageName('2'), Entry::file, days(6), true},
      {imageName('3') + ".etag", Entry::file, days(8), false},
      {imageName('3'), Entry::file, days(1), true},  // its validator goes, it stays
      {imageName('4'), Entry::file, days(9), false},
      {imageName('4') + ".etag", Entry::file, days(2), true},
      {imageName('5', 64), Entry::file, days(8), false},
      {imageName('6'), Entry::file, days(7) + std::chrono::minutes(5), false},
      {imageName('7'), Entry::file, days(7) - std::chrono::minutes(5), true},
      {imageName('8'), Entry::file, -days(30), true},  // from the future
      {hex40(), Entry::file, days(8), true},
      {imageName('A'), Entry::file, days(8), true},
      {imageName('9') + ".part", Entry::file, days(8), true},
      {imageName('9') + ".etag.old", Entry::file, days(8), true},
      // Appended, not "x" + a temporary: GCC 12 at -O2 warns of an overlap there (-Wrestrict).
      {std::string("x").append(imageName('9')), Entry::file, days(8), true},
      {"events.jsonl", Entry::file, days(8), true},
      {"installer.lock", Entry::file, days(8), true},
      {"pending-install", Entry::file, days(8), true},
      {imageName('b'), Entry::link, days(8), true},
      {imageName('c') + ".etag", Entry::link, days(30), true},
      {imageName('e'), Entry::emptyDirectory, days(8), false},
      {imageName('f'), Entry::fullDirectory, days(8), true},
  };
  CacheDirectory cache;
  const auto target = cache.outside / "target";
  TalvoTest::writeFile(target, "linked");
  setAge(target, days(8));
  // Recorded after the target has been aged, to show later that cleaning up did not alter the file
  // the links lead to. At 8 days old the target is past the limit itself.
  const auto targetTime = TalvoTest::modificationTime(target);
  for (const auto& entry : entries) {
    fs::path made;
    switch (entry.kind) {
      case Entry::file:
        made = cache.file(entry.name, 3);
        break;
      case Entry::link:
        made = cache.link(entry.name, target);
        break;
      case Entry::emptyDirectory:
        made = cache.directory(entry.name);
        break;
      case Entry::fullDirectory:
        made = cache.directory(entry.name);
        TalvoTest::writeFile(made / "inner", "x");
        setAge(made / "inner", days(8));
        break;
    }
    // Has to come last: writing "inner" renews the directory's modification time. Aged any
    // earlier, the filled directory would look new and would stay for the wrong reason.
    setAge(made, entry.age);
  }

  auto log = TalvoTest::capturedLog([&] { InstallerCore::cleanExpiredDownloads(cache.path); });

  // The links and the filled directory were left behind, and that must not be logged.
  EXPECT_EQ(log, "");
  for (const auto& entry : entries) {
    EXPECT_EQ(standsAt(cache / entry.name), entry.stays) << entry.name;
  }
  EXPECT_EQ(TalvoTest::readFile(target), "linked");
  EXPECT_EQ(TalvoTest::modificationTime(target), targetTime);
  EXPECT_TRUE(standsAt(cache / imageName('f') / "inner"));
}

// Three directories that cannot be listed: one closed by its mode, one absent, and one path that
// is a regular file. None may throw or log.
TEST(CleanExpiredDownloads, AnUnreadableOrMissingDirectoryReturnsQuietly) {
  CacheDirectory cache;
  cache.file(imageName(), 3);
  setAge(cache / imageName(), days(8));
  // Made before the directory is closed: a user who is not root could not create it after.
  const auto notADirectory = cache.file("events.jsonl");
  fs::permissions(cache.path, fs::perms::none);
  auto log = TalvoTest::capturedLog([&] {
    // Permission bits do not hold root back, so this call goes through runUnprivileged. The 0 it
    // hands back shows that the cleanup returned normally.
    EXPECT_EQ(TalvoTest::runUnprivileged([&] {
                InstallerCore::cleanExpiredDownloads(cache.path);
                return 0;
              }),
              0);
    InstallerCore::cleanExpiredDownloads(cache.root / "absent");
    // Without root this path cannot even be reached through the closed cache; with root it turns
    // out to be a regular file. Both must end quietly.
    InstallerCore::cleanExpiredDownloads(notADirectory);
  });
  // Reopened before the check below, since looking up an entry needs search permission on its
  // directory.
  fs::permissions(cache.path, fs::perms::owner_all);
  EXPECT_EQ(log, "");
  // The image is 8 days old and would have been deleted had the directory been readable, so its
  // presence shows that nothing was touched.
  EXPECT_TRUE(standsAt(cache / imageName()));
}

// What stands at the image's and the validator's names before removal.
struct PackageCase {
  const char* what;
  // Runs after the link target and events.jsonl have been made, so a row can link to an existing
  // file.
  std::function<void(const CacheDirectory&, const fs::path& image)> plant;
  // The expected return value: true when neither name is occupied afterwards, even if nothing was
  // there to begin with.
  bool removed;
  std::vector<std::string> remaining;  // names relative to the cache
};

// GoogleTest finds this overload by argument lookup and prints the row's description in place of
// the raw bytes of the struct.
void PrintTo(const PackageCase& row, std::ostream* out) {
  *out << row.what;
}

class RemoveInstalledPackage : public ::testing::TestWithParam<PackageCase> {};

// Each row plants its entries, then checks the return value, the silence of the log and the exact
// names left over. The target's contents are read last, because removing through a link would have
// destroyed them.
TEST_P(RemoveInstalledPackage, RemovesOnlyRegularFilesAndSaysWhetherBothAreGone) {
  CacheDirectory cache;
  const auto image = cache / imageName();
  const auto target = cache.outside / "target";
  TalvoTest::writeFile(target, "linked");
  cache.file("events.jsonl", 10);
  GetParam().plant(cache, image);

  bool removed = false;
  auto log = TalvoTest::capturedLog(
      [&] { removed = InstallerCore::DownloadCache::removeInstalledPackage(image); });

  EXPECT_EQ(removed, GetParam().removed);
  EXPECT_EQ(log, "") << "a kind that is left in place is not an error to log";
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(cache.path)) {
    if (entry.path().filename() != "events.jsonl") {
      remaining.push_back(entry.path().filename().string());
    }
  }
  // A directory listing has no fixed order, so the names are sorted before the comparison; a row
  // that expects several must list them sorted.
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, GetParam().remaining);
  EXPECT_EQ(TalvoTest::readFile(target), "linked");
}

// At namespace scope, so that the row lambdas can use it without a capture. It follows the default
// image name, the one the test passes to removeInstalledPackage.
const std::string validator = imageName() + ".etag";

// The two names are handled independently. A directory or link in the image's place stays and
// makes the result false, but the validator beside it is still removed, and the same holds the
// other way round. A dangling link counts as something standing there, so it gives false too.
INSTANTIATE_TEST_SUITE_P(
    Rows, RemoveInstalledPackage,
    ::testing::Values(
        PackageCase{"neither present", [](const auto&, const auto&) {}, true, {}},
        PackageCase{
            "image only", [](const auto& c, const auto&) { c.file(imageName(), 100); }, true, {}},
        PackageCase{
            "validator only", [](const auto& c, const auto&) { c.file(validator, 10); }, true, {}},
        PackageCase{"image and validator",
                    [](const auto& c, const auto&) {
                      c.file(imageName(), 100);
                      c.file(validator, 10);
                    },
                    true,
                    {}},
        PackageCase{"a directory in place of the image",
                    [](const auto& c, const auto&) {
                      // The file inside keeps the directory from being empty.
                      TalvoTest::writeFile(c.directory(imageName()) / "inner", "x");
                      c.file(validator, 10);
                    },
                    false,
                    {imageName()}},
        PackageCase{"a link in place of the image",
                    [](const auto& c, const auto&) {
                      c.link(imageName(), c.outside / "target");
                      c.file(validator, 10);
                    },
                    false,
                    {imageName()}},
        PackageCase{"a dangling link in place of the image",
                    [](const auto& c, const auto&) { c.link(imageName(), c.outside / "absent"); },
                    false,
                    {imageName()}},
        PackageCase{"a link in place of the validator",
                    [](const auto& c, const auto&) {
                      c.file(imageName(), 100);
                      c.link(validator, c.outside / "target");
                    },
                    false,
                    {validator}}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

// The directory is closed, not the files: without search permission neither name can be examined
// or removed. Unlike an entry of the wrong kind, this is a failure, so it is logged as well as
// reported as false.
TEST(RemoveInstalledPackageFailure, AnUnreadableFileIsLoggedOnceEachAndReportedAsFalse) {
  CacheDirectory cache;
  const auto image = cache.file(imageName(), 100);
  cache.file(imageName() + ".etag", 10);
  fs::permissions(cache.path, fs::perms::none);
  auto log = TalvoTest::capturedLog([&] {
    EXPECT_EQ(TalvoTest::runUnprivileged([&] {
                return InstallerCore::DownloadCache::removeInstalledPackage(image) ? 1 : 0;
              }),
              0);
  });
  fs::permissions(cache.path, fs::perms::owner_all);
  EXPECT_THAT(log, HasSubstr(deferredLine));
  // One line for the image and one for the validator, so failing on the first does not stop the
  // attempt on the second.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_TRUE(standsAt(image));
}

}  // namespace

namespace {

// The optional second argument names an image to spare. Its 8-day-old file and 9-day-old validator
// both stay, while another pair of that age goes. The 64-digit name shares its first 64 characters
// with the spared one and is still deleted, so the whole name has to match.
TEST(CleanExpiredDownloads, SparesTheImageAboutToBeDownloadedAndItsValidator) {
  const std::vector<Entry> entries = {
      {imageName('1'), Entry::file, days(8), true},  // the download's, complete or partial
      {imageName('1') + ".etag", Entry::file, days(9), true},
      {imageName('2'), Entry::file, days(8), false},
      {imageName('2') + ".etag", Entry::file, days(8), false},
      {imageName('1', 64), Entry::file, days(8), false},  // a name that begins the same way
      {imageName('1') + ".etag.old", Entry::file, days(8), true},
      {imageName('3'), Entry::file, days(2), true},
  };
  CacheDirectory cache;
  for (const auto& entry : entries) {
    setAge(cache.file(entry.name, 3), entry.age);
  }
  auto log = TalvoTest::capturedLog(
      [&] { InstallerCore::cleanExpiredDownloads(cache.path, cache / imageName('1')); });
  EXPECT_EQ(log, "");
  for (const auto& entry : entries) {
    EXPECT_EQ(standsAt(cache / entry.name), entry.stays) << entry.name;
  }
}

// Nothing is aged here: the files are brand new and still go, since this call looks at name and
// kind only. An image without a validator and a validator without an image are both covered.
TEST(RemoveDownloadedPackages, RemovesEveryImageAndValidatorAndNothingElse) {
  CacheDirectory cache;
  const auto target = cache.outside / "target";
  TalvoTest::writeFile(target, "linked");
  const std::vector<std::string> removed = {imageName('1'), imageName('1') + ".etag",
                                            imageName('2'), imageName('3') + ".etag",
                                            imageName('4', 64)};
  const std::vector<std::string> kept = {"events.jsonl",           "installer.lock",
                                         "pending-install",        imageName('A'),
                                         imageName('5') + ".part", std::string(40, 'd') + ".dmg"};
  for (const auto& name : removed) {
    cache.file(name, 100);
  }
  for (const auto& name : kept) {
    cache.file(name, 10);
  }

  bool allGone = false;
  auto log = TalvoTest::capturedLog(
      [&] { allGone = InstallerCore::DownloadCache::removeDownloadedPackages(cache.path); });
  EXPECT_TRUE(allGone);
  EXPECT_EQ(log, "");
  for (const auto& name : removed) {
    EXPECT_FALSE(standsAt(cache / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_TRUE(standsAt(cache / name)) << name;
  }

  // A link or a directory at an image's name is not ours to judge: it stays, and says so.
  cache.link(imageName('6'), target);
  TalvoTest::writeFile(cache.directory(imageName('7')) / "inner", "x");
  // An ordinary image beside the two obstacles has to go all the same, so one entry that stays
  // does not end the sweep.
  cache.file(imageName('8'), 100);
  log = TalvoTest::capturedLog(
      [&] { allGone = InstallerCore::DownloadCache::removeDownloadedPackages(cache.path); });
  // allGone was still true from the first call, so false can only come from this one.
  EXPECT_FALSE(allGone);
  EXPECT_EQ(log, "");
  EXPECT_TRUE(standsAt(cache / imageName('6')));
  EXPECT_TRUE(standsAt(cache / imageName('7') / "inner"));
  EXPECT_FALSE(standsAt(cache / imageName('8')));
  EXPECT_EQ(TalvoTest::readFile(target), "linked");

  // A directory that cannot be listed leaves nothing to remove.
  EXPECT_TRUE(InstallerCore::DownloadCache::removeDownloadedPackages(cache.root / "absent"));
}

}  // namespace
