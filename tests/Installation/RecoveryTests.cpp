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
  const char* name;
  std::optional<std::string> journal;  // none: no journal file
  std::string application;             // version in the folder; "" none; "damaged:V"
  std::string previous;                // version set aside in the staging directory; "" none
  bool launchConfirmed;
  std::string error;             // "" when recovery succeeds
  std::string applicationAfter;  // version in the folder afterwards, "" none
  bool stagingRemains;
  std::vector<std::string> events;
};

const DecisionRow decisionRows[] = {
    {"CopyingWithoutApplication", journal("copying", "2.0.0"), "", "", false, "", "", false, {}},
    {"CopyingBesideTheOldApplication",
     journal("copying", "2.0.0"),
     "1.0.0",
     "",
     false,
     "",
     "1.0.0",
     false,
     {}},
    {"NoJournalYet", std::nullopt, "1.0.0", "", false, "", "1.0.0", false, {}},
    {"NoJournalYetAndNoApplication", std::nullopt, "", "", true, "", "", false, {}},
    {"ReplacingWithOnlyTheBackup",
     journal("replacing", "2.0.0"),
     "",
     "1.0.0",
     false,
     "",
     "1.0.0",
     false,
     {"recovery_backup_restored"}},
    {"InstalledWithOnlyTheBackup",
     journal("installed", "2.0.0"),
     "",
     "1.0.0",
     true,
     "",
     "1.0.0",
     false,
     {"recovery_backup_restored"}},
    {"ReplacingWithNothing",
     journal("replacing", "2.0.0"),
     "",
     "",
     false,
     "",
     "",
     false,
     {"recovery_missing_app_cleared"}},
    {"InstalledWithNothing",
     journal("installed", "2.0.0"),
     "",
     "",
     false,
     "",
     "",
     false,
     {"recovery_missing_app_cleared"}},
    {"InstalledAndValid",
     journal("installed", "2.0.0"),
     "2.0.0",
     "1.0.0",
     false,
     "",
     "2.0.0",
     true,
     {}},
    {"InstalledAndValidLaunchConfirmed",
     journal("installed", "2.0.0"),
     "2.0.0",
     "1.0.0",
     true,
     "",
     "2.0.0",
     false,
     {}},
    {"SwappedBeforeTheLastJournal",
     journal("replacing", "2.0.0"),
     "2.0.0",
     "1.0.0",
     false,
     "",
     "2.0.0",
     true,
     {}},
    {"SwappedBeforeTheLastJournalLaunchConfirmed",
     journal("replacing", "2.0.0"),
     "2.0.0",
     "1.0.0",
     true,
     "",
     "2.0.0",
     false,
     {}},
    // The old copy is still in place: the swap never began, and its journal is over.
    {"ReplacingBeforeTheOldCopyMoved",
     journal("replacing", "2.0.0"),
     "1.0.0",
     "",
     false,
     "",
     "1.0.0",
     false,
     {}},
    // A later installation replaced what this journal installed.
    {"InstalledButSuperseded",
     journal("installed", "1.0.0"),
     "2.0.0",
     "0.9.0",
     false,
     "",
     "2.0.0",
     false,
     {}},
    {"InstalledButDamaged",
     journal("installed", "2.0.0"),
     "damaged:2.0.0",
     "1.0.0",
     true,
     "",
     "2.0.0",
     true,
     {}},
    {"PresentWithoutVersion",
     R"({"target":"Talvo.app","phase":"installed"})",
     "2.0.0",
     "",
     false,
     "Missing transaction version",
     "2.0.0",
     true,
     {}},
    {"UnknownPhase",
     journal("done", "2.0.0"),
     "",
     "1.0.0",
     false,
     "Unknown installation phase",
     "",
     true,
     {}},
    {"AbsentPhase",
     R"({"target":"Talvo.app","version":"2.0.0"})",
     "",
     "1.0.0",
     false,
     "Unknown installation phase",
     "",
     true,
     {}},
    {"VersionIsANumber",
     R"({"target":"Talvo.app","phase":"installed","version":2})",
     "",
     "1.0.0",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    // The JSON parser reports such a number as out of range, not as a parse error.
    {"NumberTooLargeForAnyType",
     R"({"target":"Talvo.app","phase":"installed","version":"2.0.0","size":1e999})",
     "",
     "1.0.0",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    {"PhaseIsANumber",
     R"({"target":"Talvo.app","phase":1,"version":"2.0.0"})",
     "",
     "1.0.0",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    {"TargetMissing",
     R"({"phase":"copying","version":"2.0.0"})",
     "",
     "",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    {"TargetElsewhere",
     R"({"target":"../Talvo.app","phase":"copying","version":"2.0.0"})",
     "",
     "",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    {"NotAnObject",
     R"(["Talvo.app","copying"])",
     "",
     "",
     false,
     "Invalid installation journal",
     "",
     true,
     {}},
    {"NotJSON", "phase=copying", "", "", false, "exception:", "", true, {}},
    {"Empty", "", "", "", false, "exception:", "", true, {}},
};

class RecoveryDecision : public RecoveryTest,
                         public testing::WithParamInterface<const DecisionRow*> {};

TEST_P(RecoveryDecision, SettlesTheStagingDirectoryAsItsRowSays) {
  const auto& row = *GetParam();
  auto staging = stage(row.journal, row.previous);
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
  if (!row.applicationAfter.empty() && !row.application.starts_with("damaged:")) {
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
