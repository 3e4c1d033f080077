// Termination signals at each rename of an update's swap, sent to a process that runs the
// installation as the installer does. Outside the swap a signal ends the process where it is;
// from the first rename to the end of the swap or of its rollback it waits, so that the
// Applications folder always holds a whole application: the old one or the new one, never none.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "Installation/TransactionFixture.hpp"
#include "support/PipedProcess.hpp"
#include "support/TestNames.hpp"

namespace {

using namespace InstallationTest;

struct SignalCase {
  std::string step;                  // the step after which the signal comes
  bool inTheSwap;                    // whether the signal must wait for the swap (or its rollback)
  bool stepFails;                    // the step then fails, and the swap is rolled back
  int signal;                        // SIGTERM, SIGHUP or SIGINT
  std::string version;               // the version in place once the process has gone
  std::optional<std::string> phase;  // the new staging folder's journal then, none if removed
  std::string name;
};

class SignalAtARename : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtARename, LeavesAWholeApplicationAndTheProcessGone) {
  const auto& test = GetParam();
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  std::set<fs::path> earlier;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    earlier.insert(entry.path());
  }
  const Release next = host.release(version("2.0.0"));
  nlohmann::json request{{"home", host.system.home},
                         {"platformRoot", host.platformRoot()},
                         {"toolsDirectory", fs::path(host.system.hdiutil).parent_path()},
                         {"osVersion", host.system.osVersion},
                         {"applications", host.applications()},
                         {"teamID", host.teamID()},
                         {"bundleID", host.bundleID()},
                         {"image", next.image},
                         {"artifact", next.artifact},
                         {"stopAfter", test.step},
                         {"failThere", test.stepFails}};
  const fs::path requestFile = host.work() / "request.json";
  TalvoTest::writeFile(requestFile, request.dump());

  TalvoTest::PipedProcess install(SIGNALLED_INSTALL_PROGRAM, {requestFile.string()});
  ASSERT_TRUE(install.says("reached " + test.step));
  install.signal(test.signal);
  if (test.inTheSwap) {
    // Taken, and held off: the process lives on until the swap is over.
    ASSERT_TRUE(install.takes(test.signal));
    install.tell("");
  }
  EXPECT_EQ(install.endingSignal(), test.signal);

  EXPECT_EQ(InstallerCore::ApplicationMetadata::read(host.target()).version, test.version);
  EXPECT_NO_THROW(host.installation().verifyApp(host.target(), test.version));
  std::optional<std::string> phase;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    if (!earlier.contains(entry.path())) {
      phase = journalOf(entry.path())["phase"];
    }
  }
  EXPECT_EQ(phase, test.phase);
}

INSTANTIATE_TEST_SUITE_P(
    Swap, SignalAtARename,
    testing::Values(SignalCase{"copied", false, false, SIGTERM, "1.0.0", "copying", "AfterTheCopy"},
                    SignalCase{"journal replacing", false, false, SIGTERM, "1.0.0", "replacing",
                               "BeforeTheFirstRename"},
                    SignalCase{"previous set aside", true, false, SIGTERM, "2.0.0", "installed",
                               "BetweenTheRenames"},
                    SignalCase{"previous set aside", true, false, SIGHUP, "2.0.0", "installed",
                               "BetweenTheRenamesSIGHUP"},
                    SignalCase{"previous set aside", true, false, SIGINT, "2.0.0", "installed",
                               "BetweenTheRenamesSIGINT"},
                    SignalCase{"copy moved in", true, false, SIGTERM, "2.0.0", "installed",
                               "AfterTheSecondRename"},
                    SignalCase{"journal installed", true, false, SIGTERM, "2.0.0", "installed",
                               "AfterTheLastJournal"},
                    SignalCase{"previous set aside", true, true, SIGTERM, "1.0.0", std::nullopt,
                               "DuringARollbackBetweenTheRenames"},
                    SignalCase{"copy moved in", true, true, SIGTERM, "1.0.0", std::nullopt,
                               "DuringARollbackAfterTheSecondRename"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
