// A copy of Talvo left running while its bundle was removed by hand still keeps an installation
// from going ahead: installing beside it would open a second Talvo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "Installation/TransactionFixture.hpp"
#include "Platform/FileIO.hpp"

namespace {

using namespace InstallationTest;

TEST(RunningCopy, ACopyWhoseBundleWasRemovedStillCountsAsRunning) {
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  // Opened as the workspace opens it: the universal program's slice, run from memory.
  const pid_t running = host.launch(host.target());
  Platform::removeTree(host.target());

  const auto update = host.release(version("2.0.0"));
  EXPECT_EQ(runInstall(host, update).error, runningMessage);
  EXPECT_FALSE(fs::exists(host.target()));
  // The first installation's staging directory waits too: recovery would clear it meanwhile.
  ASSERT_EQ(host.stagingDirectories().size(), 1U);
  try {
    host.installation().recover(host.applications(), false);
    ADD_FAILURE() << "recovered while the copy runs";
  } catch (const InstallerCore::InstallerError& error) {
    EXPECT_EQ(error.message(), runningMessage);
  }
  EXPECT_EQ(host.stagingDirectories().size(), 1U);

  ASSERT_EQ(::kill(running, SIGKILL), 0);
  ::waitpid(running, nullptr, 0);
  ASSERT_EQ(runInstall(host, update).error, "");
  EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
}

}  // namespace
