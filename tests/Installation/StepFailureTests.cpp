#include <gtest/gtest.h>
#include <sys/mount.h>

#include <system_error>

#include "Installation/StepHook.hpp"
#include "Installation/TransactionFixture.hpp"

namespace {

using namespace InstallationTest;

// Failures in the swap that the file system gives no handle on: the step after the named one
// fails with an I/O error, as a rename or a journal write would.
TEST(InstallStepFailure, TheSwapIsRolledBackToWhatTheFolderHeld) {
  struct Case {
    const char* failAfter;
    const char* failing;
  } cases[] = {
      {"journal replacing", "setting the previous copy aside"},
      {"previous set aside", "moving the copy in"},
      {"copy moved in", "the last journal"},
  };
  for (bool update : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.failing) + (update ? " (update)" : " (first installation)"));
      Host host;
      if (update) {
        ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
      }
      auto release = host.release(version("2.0.0"));
      auto log = host.work() / "hdiutil.log";
      recordImageToolCalls(host, log);
      const auto before = host.snapshot();
      onInstallStep([&](std::string_view step) {
        if (step == c.failAfter) {
          throw std::system_error(EIO, std::generic_category(), c.failing);
        }
      });
      auto outcome = runInstall(host, release);
      onInstallStep(nullptr);
      EXPECT_EQ(outcome.error,
                "system_error:" + std::make_error_code(std::errc::io_error).message());
      EXPECT_EQ(imageToolCalls(log, "detach"), 1);
      EXPECT_TRUE(host.attachedVolumes().empty());
      // The previous copy is back, or with none the copy moved in is gone again.
      EXPECT_EQ(host.snapshot(), before);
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
