#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "Installation/FileSteps.hpp"
#include "Installation/StepHook.hpp"
#include "Installation/TransactionFixture.hpp"
#include "Platform/FileIO.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using namespace InstallationTest;

// Failures in the swap that the file system gives no handle on: the step after the named one
// fails with an I/O error, as a rename, the exchange, a flush or a journal write would.
TEST(InstallStepFailure, TheSwapIsRolledBackToWhatTheFolderHeld) {
  struct Case {
    const char* failAfter;
    const char* failing;
  };
  struct Scenario {
    const char* name;
    bool update;
    bool noExchange;  // the file system cannot exchange names: the two renames
    std::vector<Case> cases;
  } scenarios[] = {
      {"first installation",
       false,
       false,
       {{"journal replacing", "moving the copy in"},
        {"copy moved in", "flushing the folders"},
        {"folders flushed", "the last journal"}}},
      {"update",
       true,
       false,
       {{"journal replacing", "the exchange"},
        {"exchanged", "setting the previous copy aside"},
        {"previous set aside", "flushing the folders"},
        {"folders flushed", "the last journal"}}},
      {"update with two renames",
       true,
       true,
       {{"journal replacing", "setting the previous copy aside"},
        {"previous set aside", "moving the copy in"},
        {"copy moved in", "flushing the folders"},
        {"folders flushed", "the last journal"}}},
  };
  for (const auto& scenario : scenarios) {
    for (const auto& c : scenario.cases) {
      SCOPED_TRACE(std::string(c.failing) + " (" + scenario.name + ")");
      Host host;
      if (scenario.update) {
        ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
      }
      auto release = host.release(version("2.0.0"));
      auto log = host.work() / "hdiutil.log";
      recordImageToolCalls(host, log);
      const auto before = host.snapshot();
      int exchanges = 0;
      onFileStep([&](Platform::Testing::FileStep step, const fs::path&, const fs::path&) {
        if (step != Platform::Testing::FileStep::exchanged) {
          return 0;
        }
        ++exchanges;
        return scenario.noExchange ? EINVAL : 0;
      });
      onInstallStep([&](std::string_view step) {
        if (step == c.failAfter) {
          throw std::system_error(EIO, std::generic_category(), c.failing);
        }
      });
      auto outcome = runInstall(host, release);
      onInstallStep(nullptr);
      onFileStep(nullptr);
      EXPECT_EQ(outcome.error,
                "system_error:" + std::make_error_code(std::errc::io_error).message());
      EXPECT_EQ(imageToolCalls(log, "detach"), 1);
      EXPECT_TRUE(host.attachedVolumes().empty());
      // The previous copy is back, or with none the copy moved in is gone again.
      EXPECT_EQ(host.snapshot(), before);
      // An update that exchanged runs the exchange backwards: there and back, or never.
      if (scenario.update && !scenario.noExchange) {
        EXPECT_EQ(exchanges, std::string(c.failAfter) == "journal replacing" ? 0 : 2);
      }
    }
  }
}

// What the exchange reports decides the swap: a file system or kernel without it (EINVAL,
// ENOSYS, ENOTSUP/EOPNOTSUPP) takes the two renames and the update succeeds; any other error is
// the installation's error, and the folder is as it was.
TEST(InstallStepFailure, TheExchangeFallsBackOnlyWhereNamesCannotBeExchanged) {
  struct Case {
    int error;
    bool installs;
  } cases[] = {{0, true},    {EINVAL, true}, {ENOSYS, true},  {EOPNOTSUPP, true}, {ENOTSUP, true},
               {EIO, false}, {EXDEV, false}, {EACCES, false}, {ENOENT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error == 0 ? std::string("exchanged") : std::strerror(c.error));
    Host host;
    ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
    auto release = host.release(version("2.0.0"));
    const auto before = host.snapshot();
    const FileStepRecorder recorder(
        host.applications(), [&](Platform::Testing::FileStep step, const std::string&) {
          return step == Platform::Testing::FileStep::exchanged ? c.error : 0;
        });
    auto outcome = runInstall(host, release);
    const auto moves = recorder.moves();
    if (c.installs) {
      EXPECT_EQ(outcome.error, "");
      EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
      EXPECT_TRUE(host.accepts(host.target()));
      const auto staging = host.stagingDirectories();
      // The staging directory of this installation holds the old copy as previous.app.
      bool kept = false;
      for (const auto& directory : staging) {
        kept = kept || (fs::exists(directory / "previous.app") &&
                        Host::versionOf(directory / "previous.app") == "1.0.0" &&
                        journalOf(directory)["version"] == "2.0.0");
      }
      EXPECT_TRUE(kept);
      // Where the exchange was refused, the old copy went aside first and the new one came in.
      const std::vector<std::string> expected =
          c.error == 0 ? std::vector<std::string>{"exchange STAGING/Talvo.app Talvo.app",
                                                  "rename STAGING/Talvo.app STAGING/previous.app"}
                       : std::vector<std::string>{"exchange STAGING/Talvo.app Talvo.app",
                                                  "rename Talvo.app STAGING/previous.app",
                                                  "rename STAGING/Talvo.app Talvo.app"};
      EXPECT_EQ(moves, expected);
    } else {
      EXPECT_EQ(outcome.error,
                "filesystem_error:" + std::make_error_code(std::errc(c.error)).message());
      EXPECT_EQ(host.snapshot(), before);
      EXPECT_EQ(moves, std::vector<std::string>{"exchange STAGING/Talvo.app Talvo.app"});
    }
  }
}

TEST(InstallStepFailure, AFailedRollbackLeavesItsJournalForRecovery) {
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  auto release = host.release(version("2.0.0"));
  // After the swap the new copy becomes a busy mount point: the rollback cannot remove it.
  bool reached = false;
  bool mounted = false;
  onInstallStep([&](std::string_view step) {
    if (step == "previous set aside") {
      reached = true;
      mounted = ::mount("tmpfs", host.target().c_str(), "tmpfs", 0, "size=1m") == 0;
      throw std::system_error(EIO, std::generic_category(), "the last journal");
    }
  });
  auto outcome = runInstall(host, release);
  onInstallStep(nullptr);
  // A renamed step would otherwise pass as a skip.
  ASSERT_TRUE(reached) << "the update never reached the step after its swap";
  if (!mounted) {
    GTEST_SKIP() << "mounting a scratch file system is not permitted here";
  }
  ::umount2(host.target().c_str(), MNT_DETACH);
  // The rollback's own error replaces the first one, and its staging directory stays.
  EXPECT_EQ(outcome.error, "filesystem_error:" +
                               std::make_error_code(std::errc::device_or_resource_busy).message());
  EXPECT_TRUE(host.attachedVolumes().empty());
  auto interrupted = host.stagingDirectories();
  ASSERT_EQ(interrupted.size(), 2U);

  // The next start finds the new copy in place, matching its journal, and keeps it.
  host.installation().recover(host.applications(), false);
  EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
  EXPECT_TRUE(host.accepts(host.target()));
  EXPECT_EQ(host.stagingDirectories().size(), 1U);
  host.installation().recover(host.applications(), true);
  EXPECT_TRUE(host.stagingDirectories().empty());
}

}  // namespace

namespace {

using namespace InstallationTest;

// Watches `target` from a thread of its own, as any program polling the Applications folder
// would, until stopped: how often, and for how long in all and at most, nothing was there.
class AbsenceWatch {
 public:
  explicit AbsenceWatch(fs::path target)
      : watcher_([this, target = std::move(target)] {
          using Clock = std::chrono::steady_clock;
          std::optional<Clock::time_point> missingSince;
          while (!stop_.load()) {
            struct stat information {};
            const bool present = ::lstat(target.c_str(), &information) == 0;
            const auto now = Clock::now();
            if (!present && !missingSince) {
              missingSince = now;
              ++absences_;
            } else if (present && missingSince) {
              const auto gap = now - *missingSince;
              total_ += gap;
              longest_ = std::max(longest_, gap);
              missingSince.reset();
            }
          }
        }) {}
  ~AbsenceWatch() { stop(); }

  void stop() {
    stop_ = true;
    if (watcher_.joinable()) {
      watcher_.join();
    }
  }
  int absences() const { return absences_; }
  std::chrono::nanoseconds total() const { return total_; }
  std::chrono::nanoseconds longest() const { return longest_; }

 private:
  std::atomic<bool> stop_{false};
  int absences_ = 0;
  std::chrono::nanoseconds total_{0}, longest_{0};
  std::thread watcher_;
};

// An update never leaves the Applications folder without Talvo.app for anyone looking in: the
// two names are exchanged in one call. Where the file system refuses that, the two renames leave
// a moment without it, which the watcher usually sees; the figures are printed for both.
TEST(InstallSwap, AnObserverNeverSeesTalvoMissingDuringAnUpdate) {
  for (bool noExchange : {false, true}) {
    SCOPED_TRACE(noExchange ? "two renames" : "exchanged");
    Host host;
    std::vector<Release> releases;
    for (const char* next : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "1.4.0", "1.5.0"}) {
      releases.push_back(host.release(version(next)));
    }
    ASSERT_EQ(runInstall(host, releases.front()).error, "");
    onFileStep([&](Platform::Testing::FileStep step, const fs::path&, const fs::path&) {
      return noExchange && step == Platform::Testing::FileStep::exchanged ? EINVAL : 0;
    });
    AbsenceWatch watch(host.target());
    for (std::size_t next = 1; next < releases.size(); ++next) {
      EXPECT_EQ(runInstall(host, releases[next]).error, "");
    }
    watch.stop();
    onFileStep(nullptr);
    EXPECT_EQ(Host::versionOf(host.target()), "1.5.0");
    if (!noExchange) {
      EXPECT_EQ(watch.absences(), 0);
    }
    std::cout << (noExchange ? "two renames" : "exchange   ") << ": Talvo.app missing "
              << watch.absences() << " times in " << releases.size() - 1 << " updates, "
              << std::chrono::duration<double, std::micro>(watch.total()).count()
              << " us in all, at most "
              << std::chrono::duration<double, std::micro>(watch.longest()).count() << " us\n";
  }
}

}  // namespace

namespace {

// A folder on a mounted file system that really cannot exchange names, or none: the kinds that
// are known to refuse (FAT, exFAT, network and FUSE file systems), where this user may write.
std::optional<fs::path> refusingFolder() {
  static const std::set<std::string> kinds = {"vfat",    "msdos", "exfat", "ntfs",
                                              "fuseblk", "fuse",  "nfs",   "nfs4",
                                              "cifs",    "smb3",  "9p",    "fuse.sshfs"};
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point, kind;
    fields >> device >> point >> kind;
    if (!kinds.contains(kind) || ::access(point.c_str(), W_OK) != 0) {
      continue;
    }
    std::string pattern = point + "/talvo-exchange-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      continue;
    }
    const fs::path folder = pattern;
    fs::create_directory(folder / "first");
    fs::create_directory(folder / "second");
    if (!Platform::exchange(folder / "first", folder / "second")) {
      return folder;
    }
    fs::remove_all(folder);  // this one exchanges after all
  }
  return std::nullopt;
}

// On a file system that cannot exchange names the exchange says so and changes nothing, so that
// the transaction takes its two renames there (the seam shows that path on every system).
TEST(PlatformExchange, AFileSystemThatCannotExchangeSaysSoAndChangesNothing) {
  const auto folder = refusingFolder();
  if (!folder) {
    GTEST_SKIP() << "no file system that refuses to exchange names (FAT, exFAT, NFS, CIFS, 9p, "
                    "FUSE) is mounted writable here";
  }
  TalvoTest::writeFile(*folder / "first" / "which", "first");
  TalvoTest::writeFile(*folder / "second" / "which", "second");
  EXPECT_FALSE(Platform::exchange(*folder / "first", *folder / "second"));
  EXPECT_EQ(TalvoTest::readFile(*folder / "first" / "which"), "first");
  EXPECT_EQ(TalvoTest::readFile(*folder / "second" / "which"), "second");
  fs::remove_all(*folder);
}

// Where names can be exchanged, both stay and trade places; a missing one is an error, not a
// refusal.
TEST(PlatformExchange, ExchangesTwoNamesOrReportsWhyNot) {
  const TalvoTest::TemporaryDirectory folder;
  fs::create_directory(folder / "first");
  TalvoTest::writeFile(folder / "first" / "which", "first");
  TalvoTest::writeFile(folder / "second", "second");
  ASSERT_TRUE(Platform::exchange(folder / "first", folder / "second"));
  EXPECT_EQ(TalvoTest::readFile(folder / "first"), "second");
  EXPECT_EQ(TalvoTest::readFile(folder / "second" / "which"), "first");
  try {
    Platform::exchange(folder / "first", folder / "missing");
    ADD_FAILURE() << "exchanged with nothing";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error.path2(), folder / "missing");
  }
  EXPECT_EQ(TalvoTest::readFile(folder / "first"), "second");
}

}  // namespace
