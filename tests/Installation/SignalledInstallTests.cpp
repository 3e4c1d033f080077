// Termination signals at each step of an update's swap, sent to a process that runs the
// installation as the installer does. Outside the swap a signal ends the process where it is;
// from the exchange (or, where names cannot be exchanged, the first rename) to the end of the swap
// or of its rollback it waits, so that the Applications folder always holds a whole application:
// the old one or the new one.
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
  std::string failAfter;             // the step that fails, so that the swap is rolled back
  int signal;                        // SIGTERM, SIGHUP or SIGINT
  std::string version;               // the version in place once the process has gone
  std::optional<std::string> phase;  // the new staging folder's journal then, none if removed
  std::string name;
  bool noExchange = false;  // the file system refuses to exchange: the two renames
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
                         {"failAfter", test.failAfter},
                         {"noExchange", test.noExchange}};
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
    testing::Values(
        SignalCase{"copied", false, "", SIGTERM, "1.0.0", "copying", "AfterTheCopy"},
        SignalCase{"journal replacing", false, "", SIGTERM, "1.0.0", "replacing",
                   "BeforeTheExchange"},
        SignalCase{"exchanged", true, "", SIGTERM, "2.0.0", "installed", "AfterTheExchange"},
        SignalCase{"exchanged", true, "", SIGHUP, "2.0.0", "installed", "AfterTheExchangeSIGHUP"},
        SignalCase{"exchanged", true, "", SIGINT, "2.0.0", "installed", "AfterTheExchangeSIGINT"},
        SignalCase{"previous set aside", true, "", SIGTERM, "2.0.0", "installed",
                   "AfterTheOldCopyIsSetAside"},
        SignalCase{"folders flushed", true, "", SIGTERM, "2.0.0", "installed",
                   "BeforeTheLastJournal"},
        SignalCase{"journal installed", true, "", SIGTERM, "2.0.0", "installed",
                   "AfterTheLastJournal"},
        // A failure after the exchange runs it backwards, and the signal waits for that too.
        SignalCase{"exchanged", true, "exchanged", SIGTERM, "1.0.0", std::nullopt,
                   "DuringARollbackAfterTheExchange"},
        SignalCase{"rollback: previous at the staged name", true, "folders flushed", SIGTERM,
                   "1.0.0", std::nullopt, "DuringTheExchangeBack"},
        // A file system that cannot exchange: the two renames, held off as the exchange is.
        SignalCase{"journal replacing", false, "", SIGTERM, "1.0.0", "replacing",
                   "BeforeTheRenames", true},
        SignalCase{"previous set aside", true, "", SIGTERM, "2.0.0", "installed",
                   "BetweenTheRenames", true},
        SignalCase{"previous set aside", true, "", SIGINT, "2.0.0", "installed",
                   "BetweenTheRenamesSIGINT", true},
        SignalCase{"copy moved in", true, "", SIGTERM, "2.0.0", "installed", "AfterTheSecondRename",
                   true},
        SignalCase{"previous set aside", true, "previous set aside", SIGTERM, "1.0.0", std::nullopt,
                   "DuringARollbackBetweenTheRenames", true},
        SignalCase{"rollback: copy removed", true, "copy moved in", SIGTERM, "1.0.0", std::nullopt,
                   "DuringARollbackOfTheRenames", true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
