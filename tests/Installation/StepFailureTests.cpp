#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "Installation/FileSteps.hpp"
#include "Installation/StepHook.hpp"
#include "Installation/TransactionFixture.hpp"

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
  bool mounted = false;
  onInstallStep([&](std::string_view step) {
    if (step == "copy moved in") {
      mounted = ::mount("tmpfs", host.target().c_str(), "tmpfs", 0, "size=1m") == 0;
      throw std::system_error(EIO, std::generic_category(), "the last journal");
    }
  });
  auto outcome = runInstall(host, release);
  onInstallStep(nullptr);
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
