#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Installation/TransactionFixture.hpp"
#include "Platform/UUID.hpp"
#include "support/HostileFiles.hpp"

namespace {

using namespace InstallationTest;

std::string journal(const std::string& phase, const std::string& version) {
  return nlohmann::json{{"target", "Talvo.app"}, {"phase", phase}, {"version", version}}.dump();
}

// A staging directory as an installation leaves it; without a journal when `text` is none.
fs::path makeStaging(const Host& host, const std::optional<std::string>& text,
                     const std::string& name = "") {
  auto staging =
      host.applications() / (name.empty() ? ".talvo-install-" + Platform::randomUUID() : name);
  fs::create_directory(staging);
  fs::permissions(staging, fs::perms::owner_all);
  if (text) {
    TalvoTest::writeFile(staging / "transaction.json", *text);
  }
  return staging;
}

// Copies of signed applications by version, made once per test.
class Apps {
 public:
  explicit Apps(Host& host) : host_(host) {}
  fs::path operator()(const std::string& version) {
    auto found = made_.find(version);
    if (found == made_.end()) {
      found = made_.emplace(version, host_.makeApp(InstallationTest::version(version))).first;
    }
    return found->second;
  }
  void copy(const std::string& version, const fs::path& destination) {
    Host::copyBundle((*this)(version), destination);
  }

 private:
  Host& host_;
  std::map<std::string, fs::path> made_;
};

// An Applications folder to recover, and the signed copies that a test puts in it.
class RecoveryTest : public testing::Test {
 protected:
  // The application of `version` in the folder; one of its sealed files changed when `damaged`.
  void install(const std::string& version, bool damaged = false) {
    apps.copy(version, host.target());
    if (damaged) {
      TalvoTest::createFile(host.target() / "Contents/Resources/readme.txt", "damaged\n");
    }
  }

  // A staging directory with `text` as its journal, and `previous` (unless "") set aside in it.
  fs::path stage(const std::optional<std::string>& text, const std::string& previous = "") {
    auto staging = makeStaging(host, text);
    if (!previous.empty()) {
      apps.copy(previous, staging / "previous.app");
    }
    return staging;
  }

  std::string recoverError(bool launchConfirmed) const {
    try {
      host.installation().recover(host.applications(), launchConfirmed);
      return "";
    } catch (...) {
      return describeError(std::current_exception());
    }
  }

  Host host;
  Apps apps{host};
};

class Recovery : public RecoveryTest {};

// One row of the decision table: the journal, what is in the folder and the staging
// directory, and what recovery must leave.
struct DecisionRow {
  // Every member has a default, so that a row names only what it is about.
  const char* name = "";
  std::optional<std::string> journal{};  // none: no journal file
  std::string application{};             // version in the folder; "" none; "damaged:V"
  std::string previous{};                // version set aside in the staging directory; "" none
  std::string staged{};                  // version of the staged copy; "" none
  bool launchConfirmed = false;
  std::string error{};             // "" when recovery succeeds
  std::string applicationAfter{};  // version in the folder afterwards, "" none
  bool stagingRemains = false;
  std::vector<std::string> events{};
};

const DecisionRow decisionRows[] = {
    {.name = "CopyingWithoutApplication", .journal = journal("copying", "2.0.0")},
    {.name = "CopyingBesideTheOldApplication",
     .journal = journal("copying", "2.0.0"),
     .application = "1.0.0",
     .applicationAfter = "1.0.0"},
    {.name = "NoJournalYet",
     .journal = std::nullopt,
     .application = "1.0.0",
     .applicationAfter = "1.0.0"},
    {.name = "NoJournalYetAndNoApplication", .journal = std::nullopt, .launchConfirmed = true},
    {.name = "ReplacingWithOnlyTheBackup",
     .journal = journal("replacing", "2.0.0"),
     .previous = "1.0.0",
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "InstalledWithOnlyTheBackup",
     .journal = journal("installed", "2.0.0"),
     .previous = "1.0.0",
     .launchConfirmed = true,
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "ReplacingWithNothing",
     .journal = journal("replacing", "2.0.0"),
     .events = {"recovery_missing_app_cleared"}},
    {.name = "InstalledWithNothing",
     .journal = journal("installed", "2.0.0"),
     .events = {"recovery_missing_app_cleared"}},
    {.name = "InstalledAndValid",
     .journal = journal("installed", "2.0.0"),
     .application = "2.0.0",
     .previous = "1.0.0",
     .applicationAfter = "2.0.0",
     .stagingRemains = true},
    {.name = "InstalledAndValidLaunchConfirmed",
     .journal = journal("installed", "2.0.0"),
     .application = "2.0.0",
     .previous = "1.0.0",
     .launchConfirmed = true,
     .applicationAfter = "2.0.0"},
    {.name = "SwappedBeforeTheLastJournal",
     .journal = journal("replacing", "2.0.0"),
     .application = "2.0.0",
     .previous = "1.0.0",
     .applicationAfter = "2.0.0",
     .stagingRemains = true},
    {.name = "SwappedBeforeTheLastJournalLaunchConfirmed",
     .journal = journal("replacing", "2.0.0"),
     .application = "2.0.0",
     .previous = "1.0.0",
     .launchConfirmed = true,
     .applicationAfter = "2.0.0"},
    // The old copy is still in place: the swap never began, and its journal is over.
    {.name = "ReplacingBeforeTheOldCopyMoved",
     .journal = journal("replacing", "2.0.0"),
     .application = "1.0.0",
     .applicationAfter = "1.0.0"},
    // A later installation replaced what this journal installed.
    {.name = "InstalledButSuperseded",
     .journal = journal("installed", "1.0.0"),
     .application = "2.0.0",
     .previous = "0.9.0",
     .applicationAfter = "2.0.0"},
    // A backup newer than the copy in place is the newest Talvo the user had: it stays until a
    // copy at least as new is in place.
    {.name = "SupersededByACopyOlderThanTheBackup",
     .journal = journal("installed", "3.0.0"),
     .application = "1.0.0",
     .previous = "2.0.0",
     .applicationAfter = "1.0.0",
     .stagingRemains = true},
    {.name = "SupersededByACopyAsNewAsTheBackup",
     .journal = journal("installed", "3.0.0"),
     .application = "2.0.0",
     .previous = "2.0.0",
     .applicationAfter = "2.0.0"},
    // A version that does not parse is older than any release.
    {.name = "SupersededByAPreReleaseCopy",
     .journal = journal("installed", "3.0.0"),
     .application = "2.1.0-beta.1",
     .previous = "1.0.0",
     .applicationAfter = "2.1.0-beta.1",
     .stagingRemains = true},
    {.name = "SupersededWithAPreReleaseBackup",
     .journal = journal("installed", "3.0.0"),
     .application = "1.0.0",
     .previous = "2.1.0-beta.1",
     .applicationAfter = "1.0.0"},
    // Only a set-aside copy ever comes back: a staged copy was never the user's application.
    {.name = "ReplacingWithOnlyTheStagedCopy",
     .journal = journal("replacing", "2.0.0"),
     .staged = "2.0.0",
     .events = {"recovery_missing_app_cleared"}},
    {.name = "ReplacingWithTheStagedCopyAndTheBackup",
     .journal = journal("replacing", "3.0.0"),
     .previous = "2.0.0",
     .staged = "3.0.0",
     .applicationAfter = "2.0.0",
     .events = {"recovery_backup_restored"}},
    // A copy of ours that fails verification gives way to the newest copy that verifies.
    {.name = "InstalledButDamaged",
     .journal = journal("installed", "2.0.0"),
     .application = "damaged:2.0.0",
     .previous = "1.0.0",
     .launchConfirmed = true,
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "InstalledButDamagedWithNothingToPutBack",
     .journal = journal("installed", "2.0.0"),
     .application = "damaged:2.0.0",
     .launchConfirmed = true,
     .applicationAfter = "2.0.0",
     .stagingRemains = true},
    // After the exchange the old copy is at the staged name until it is renamed previous.app:
    // it is the user's application too, told from the new copy by its version.
    {.name = "ExchangedWithTheNewCopyInPlace",
     .journal = journal("replacing", "2.0.0"),
     .application = "2.0.0",
     .staged = "1.0.0",
     .applicationAfter = "2.0.0",
     .stagingRemains = true},
    {.name = "ExchangedAndTheApplicationThenDeleted",
     .journal = journal("replacing", "2.0.0"),
     .staged = "1.0.0",
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "ExchangedButTheNewCopyDamaged",
     .journal = journal("installed", "2.0.0"),
     .application = "damaged:2.0.0",
     .staged = "1.0.0",
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "ExchangedBackHalfway",
     .journal = journal("installed", "2.0.0"),
     .application = "damaged:2.0.0",
     .previous = "1.0.0",
     .staged = "2.0.0",
     .applicationAfter = "1.0.0",
     .events = {"recovery_backup_restored"}},
    {.name = "PresentWithoutVersion",
     .journal = R"({"target":"Talvo.app","phase":"installed"})",
     .application = "2.0.0",
     .error = "Missing transaction version",
     .applicationAfter = "2.0.0",
     .stagingRemains = true},
    {.name = "UnknownPhase",
     .journal = journal("done", "2.0.0"),
     .previous = "1.0.0",
     .error = "Unknown installation phase",
     .stagingRemains = true},
    {.name = "AbsentPhase",
     .journal = R"({"target":"Talvo.app","version":"2.0.0"})",
     .previous = "1.0.0",
     .error = "Unknown installation phase",
     .stagingRemains = true},
    {.name = "VersionIsANumber",
     .journal = R"({"target":"Talvo.app","phase":"installed","version":2})",
     .previous = "1.0.0",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    // The JSON parser reports such a number as out of range, not as a parse error.
    {.name = "NumberTooLargeForAnyType",
     .journal = R"({"target":"Talvo.app","phase":"installed","version":"2.0.0","size":1e999})",
     .previous = "1.0.0",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    {.name = "PhaseIsANumber",
     .journal = R"({"target":"Talvo.app","phase":1,"version":"2.0.0"})",
     .previous = "1.0.0",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    {.name = "TargetMissing",
     .journal = R"({"phase":"copying","version":"2.0.0"})",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    {.name = "TargetElsewhere",
     .journal = R"({"target":"../Talvo.app","phase":"copying","version":"2.0.0"})",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    {.name = "NotAnObject",
     .journal = R"(["Talvo.app","copying"])",
     .error = "Invalid installation journal",
     .stagingRemains = true},
    {.name = "NotJSON", .journal = "phase=copying", .error = "exception:", .stagingRemains = true},
    {.name = "Empty", .journal = "", .error = "exception:", .stagingRemains = true},
};

class RecoveryDecision : public RecoveryTest,
                         public testing::WithParamInterface<const DecisionRow*> {};

TEST_P(RecoveryDecision, SettlesTheStagingDirectoryAsItsRowSays) {
  const auto& row = *GetParam();
  auto staging = stage(row.journal, row.previous);
  if (!row.staged.empty()) {
    apps.copy(row.staged, staging / "Talvo.app");
  }
  if (!row.application.empty()) {
    const bool damaged = row.application.starts_with("damaged:");
    install(damaged ? row.application.substr(8) : row.application, damaged);
  }

  auto error = recoverError(row.launchConfirmed);
  if (row.error == "exception:") {
    EXPECT_TRUE(error.starts_with("exception:")) << error;  // the JSON parser's own error
  } else {
    EXPECT_EQ(error, row.error);
  }
  EXPECT_EQ(Host::versionOf(host.target()), row.applicationAfter);
  if (!row.applicationAfter.empty() && row.application != "damaged:" + row.applicationAfter) {
    EXPECT_TRUE(host.accepts(host.target()));
  }
  EXPECT_EQ(fs::exists(staging), row.stagingRemains);
  EXPECT_EQ(host.events(), row.events);
}

INSTANTIATE_TEST_SUITE_P(Rows, RecoveryDecision, testing::ValuesIn([] {
                           std::vector<const DecisionRow*> rows;
                           for (const auto& row : decisionRows) {
                             rows.push_back(&row);
                           }
                           return rows;
                         }()),
                         [](const testing::TestParamInfo<const DecisionRow*>& info) {
                           return std::string(info.param->name);
                         });

TEST_F(Recovery, AFolderWithoutStagingDirectoriesIsLeftAsItIs) {
  install("1.0.0");
  TalvoTest::writeFile(host.applications() / ".hidden", "x");
  const auto before = host.snapshot();
  EXPECT_EQ(recoverError(false), "");
  EXPECT_EQ(recoverError(true), "");
  EXPECT_EQ(host.snapshot(), before);
}

TEST_F(Recovery, OnlyStagingNamesWithAUUIDAreLookedAt) {
  const auto uuid = Platform::randomUUID();
  const std::vector<std::string> names{
      ".talvo-install-nonsense",       ".talvo-install-",
      "talvo-install-" + uuid,         ".talvo-install-" + uuid + ".old",
      ".talvo-install-{" + uuid + "}", ".talvo-install-" + uuid.substr(0, 35),
      ".Talvo-install-" + uuid};
  for (const auto& name : names) {
    makeStaging(host, "not a journal", name);
  }
  const auto before = host.snapshot();
  EXPECT_EQ(recoverError(false), "");
  EXPECT_EQ(host.snapshot(), before);

  // The UUID may be written in lower case too.
  std::string lower = uuid;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto staging = makeStaging(host, journal("copying", "1.0.0"), ".talvo-install-" + lower);
  EXPECT_EQ(recoverError(false), "");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(host.snapshot(), before);
}

TEST_F(Recovery, AStagingDirectoryThatIsALinkIsRefusedUnfollowed) {
  auto elsewhere = host.work() / "elsewhere";
  fs::create_directory(elsewhere);
  TalvoTest::writeFile(elsewhere / "transaction.json", journal("copying", "1.0.0"));
  fs::create_directory_symlink(elsewhere,
                               host.applications() / (".talvo-install-" + Platform::randomUUID()));
  EXPECT_EQ(recoverError(false), "Unsafe recovery directory");
  EXPECT_TRUE(fs::exists(elsewhere / "transaction.json"));
}

TEST_F(Recovery, ABackupThatIsALinkIsRefused) {
  auto real = host.work() / "real.app";
  apps.copy("1.0.0", real);
  auto staging = stage(journal("replacing", "2.0.0"));
  fs::create_directory_symlink(real, staging / "previous.app");
  EXPECT_EQ(recoverError(false), "Unsafe recovery backup");
  EXPECT_FALSE(fs::exists(host.target()));
  EXPECT_TRUE(fs::exists(staging));
}

// A FIFO, a device, a huge file or a link in a journal's place is refused at once by the
// bounded read, as any unreadable journal is.
TEST_F(Recovery, AnUnreadableJournalStopsRecoveryBeforeAnythingChanges) {
  auto removable = stage(journal("copying", "1.0.0"));
  auto unreadable = stage(std::nullopt);
  const auto elsewhere = host.work() / "journal.json";
  TalvoTest::writeFile(elsewhere, journal("copying", "1.0.0"));
  std::vector<TalvoTest::HostileFile> planted = TalvoTest::hostileFiles();
  planted.push_back({"a link to a journal",
                     [&](const fs::path& at) { fs::create_symlink(elsewhere, at); },
                     std::errc::too_many_symbolic_link_levels});
  for (const auto& file : planted) {
    SCOPED_TRACE(file.name);
    const auto at = unreadable / "transaction.json";
    file.plant(at);
    // A journal is read only as what stands at its own name: a link is never followed.
    const auto refusal =
        fs::is_symlink(at) ? std::errc::too_many_symbolic_link_levels : file.refusal;
    EXPECT_EQ(recoverError(false), "filesystem_error:" + std::make_error_code(refusal).message());
    // Journals are all read before anything is settled, whatever the listing order.
    EXPECT_TRUE(fs::exists(removable));
    EXPECT_TRUE(fs::exists(unreadable));
    fs::remove_all(unreadable / "transaction.json");
  }
}

TEST_F(Recovery, AnotherUsersStagingDirectoryIsLeftAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing a directory to another user needs root";
  }
  auto withBadJournal = stage("not a journal");
  auto withoutJournal = stage(std::nullopt);
  auto copying = stage(journal("copying", "1.0.0"));
  for (const auto& staging : {withBadJournal, withoutJournal, copying}) {
    ASSERT_EQ(::chown(staging.c_str(), 4242, 4242), 0);
  }
  auto ours = stage(journal("copying", "1.0.0"));
  EXPECT_EQ(recoverError(false), "");
  EXPECT_TRUE(fs::exists(withBadJournal));
  EXPECT_TRUE(fs::exists(withoutJournal));
  EXPECT_TRUE(fs::exists(copying));
  EXPECT_FALSE(fs::exists(ours));
}

TEST_F(Recovery, InterruptedSwapsAreSettledBeforeFinishedInstallations) {
  // An older finished installation (its backup is 1.0.0) and an interrupted one whose backup is
  // the 2.0.0 the user had, with no application in the folder: 2.0.0 must come back, whatever
  // order the folder lists them in.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(host.target());
    auto finished = stage(journal("installed", "2.0.0"), "1.0.0");
    auto interrupted = stage(journal("replacing", "3.0.0"), "2.0.0");

    EXPECT_EQ(recoverError(false), "");
    EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
    EXPECT_FALSE(fs::exists(interrupted));
    // The finished installation's application is back and verifies: it stays until a
    // confirmed launch.
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_EQ(recoverError(true), "");
    EXPECT_TRUE(host.stagingDirectories().empty());
  }
}

// Two updates (1.0.0 to 2.0.0, then to 3.0.0) left two finished staging directories, and the
// user deleted Talvo.app: 2.0.0 comes back whatever order the folder lists them in, and the
// 1.0.0 backup is never taken for the newest.
struct NewestBackupCase {
  const char* name;
  bool startUp;  // put back by the start-up search rather than by recovery
};

class NewestBackup : public RecoveryTest, public testing::WithParamInterface<NewestBackupCase> {};

TEST_P(NewestBackup, TheNewestSetAsideVersionComesBack) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(host.target());
    for (const auto& staging : host.stagingDirectories()) {
      fs::remove_all(staging);
    }
    auto older = stage(journal("installed", "2.0.0"), "1.0.0");
    auto newer = stage(journal("installed", "3.0.0"), "2.0.0");
    // A staging directory whose backup cannot be read for a version counts as the oldest.
    auto unreadable = stage(journal("replacing", "4.0.0"), "1.5.0");
    fs::remove(unreadable / "previous.app/Contents/Info.plist");

    if (GetParam().startUp) {
      EXPECT_TRUE(host.installation().restoreBackup(host.applications()));
      // Only the backup that came back is settled; the rest is left to recovery.
      EXPECT_TRUE(fs::exists(older));
      EXPECT_TRUE(fs::exists(unreadable));
    } else {
      EXPECT_EQ(recoverError(false), "");
      // The older backup's directory stays: its journal's copy is in place and verifies.
      EXPECT_TRUE(fs::exists(older));
      // The copy in place is at least as new as what cannot be read.
      EXPECT_FALSE(fs::exists(unreadable));
    }
    EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
    EXPECT_TRUE(host.accepts(host.target()));
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_EQ(Host::versionOf(older / "previous.app"), "1.0.0");
  }
  EXPECT_EQ(host.events(), std::vector<std::string>(6, "recovery_backup_restored"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NewestBackup,
                         testing::Values(NewestBackupCase{"Recovery", false},
                                         NewestBackupCase{"StartUpSearch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Recovery, TheStartUpRestoreNeedsNoRunningCheckAndSkipsWhatItCannotRead) {
  EXPECT_FALSE(host.installation().restoreBackup(host.applications()));

  // A copy of Talvo runs from elsewhere: recovery refuses to touch the folder, but nothing can
  // run from the missing application, so its backup still comes back at start-up.
  host.launch(apps("1.5.0"));
  auto swap = stage(journal("replacing", "2.0.0"), "1.0.0");
  EXPECT_EQ(recoverError(false), runningMessage);
  auto unreadable = stage("not a journal", "3.0.0");
  auto copying = stage(journal("copying", "3.0.0"));
  EXPECT_TRUE(host.installation().restoreBackup(host.applications()));
  EXPECT_EQ(Host::versionOf(host.target()), "1.0.0");
  EXPECT_TRUE(host.accepts(host.target()));
  EXPECT_FALSE(fs::exists(swap));
  EXPECT_TRUE(fs::exists(unreadable / "previous.app"));
  EXPECT_TRUE(fs::exists(copying));
  EXPECT_EQ(host.events(), std::vector<std::string>{"recovery_backup_restored"});

  // With the application in place there is nothing to put back.
  stage(journal("installed", "2.0.0"), "1.2.0");
  const auto before = host.snapshot();
  EXPECT_FALSE(host.installation().restoreBackup(host.applications()));
  EXPECT_EQ(host.snapshot(), before);
}

TEST_F(Recovery, ADamagedApplicationDoesNotStopTheOthers) {
  install("2.0.0", /*damaged=*/true);
  auto damaged = stage(journal("replacing", "2.0.0"));
  auto copying = stage(journal("copying", "3.0.0"));
  auto finished = stage(journal("installed", "2.0.0"));
  EXPECT_EQ(recoverError(true), "");
  EXPECT_TRUE(fs::exists(damaged));
  EXPECT_FALSE(fs::exists(copying));
  EXPECT_TRUE(fs::exists(finished));
}

TEST_F(Recovery, APlatformErrorWhileVerifyingIsThrown) {
  install("2.0.0");
  auto staging = stage(journal("installed", "2.0.0"));
  host.system.spctl = (host.work() / "missing-spctl").string();
  EXPECT_EQ(recoverError(true),
            "system_error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(fs::exists(staging));
}

TEST_F(Recovery, ARunningApplicationStopsRecoveryUnlessItsLaunchIsConfirmed) {
  install("2.0.0");
  host.launch(host.target());
  for (const auto& text : {std::optional<std::string>(), std::optional(journal("copying", "2.0.0")),
                           std::optional(journal("installed", "2.0.0"))}) {
    auto staging = stage(text);
    EXPECT_EQ(recoverError(false), runningMessage);
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_EQ(recoverError(true), "");
    EXPECT_FALSE(fs::exists(staging));
  }
  // Without a valid journal there is nothing to check the running copy against.
  stage("not a journal");
  EXPECT_TRUE(recoverError(false).starts_with("exception:"));
}

TEST_F(Recovery, AFirstInstallationFollowedByTwoUpdates) {
  for (const char* next : {"1.0.0", "1.1.0", "1.2.0"}) {
    SCOPED_TRACE(next);
    // The flow settles what earlier runs left before each installation, with no confirmed
    // launch.
    ASSERT_EQ(recoverError(false), "");
    auto outcome = runInstall(host, host.release(version(next)));
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(Host::versionOf(host.target()), next);
    EXPECT_TRUE(host.accepts(host.target()));
  }
  ASSERT_EQ(recoverError(false), "");
  // Only the last installation's staging directory is left, until a launch is confirmed.
  EXPECT_EQ(host.stagingDirectories().size(), 1U);
  EXPECT_EQ(recoverError(true), "");
  EXPECT_TRUE(host.stagingDirectories().empty());
  EXPECT_EQ(Host::versionOf(host.target()), "1.2.0");
  EXPECT_TRUE(host.events().empty());
}

}  // namespace
