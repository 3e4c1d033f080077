/*
 * Runs install() from a disk image against a test Host and checks what remains: the copy at the
 * target, the staging directories with their journals, and the image tool's attach and detach
 * counts. The first tests cover successful runs, early returns and a throwing progress callback.
 * The failure table then drives one parameterised test, where a Scenario carries the host, the
 * release and the hooks from one row through setup, the run and the checks. Setup order matters
 * there: the release is built first, the row then spoils something, and the folder is recorded
 * last, just before the run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "Installation/TransactionFixture.hpp"
#include "Platform/UUID.hpp"

namespace {

using namespace InstallationTest;
using InstallerCore::InstallerMessage;

// The progress of a complete run, in order. The failure table counts the same sequence: 1 means a
// run stopped after verifying, 2 that it also announced installing.
const std::vector<InstallerMessage> bothMessages{InstallerMessage::verifying,
                                                 InstallerMessage::installing};

TEST(Install, AFirstInstallationLeavesTheVerifiedCopyAndItsFinishedJournal) {
  Host host;
  auto log = host.work() / "hdiutil.log";
  // Must precede runInstall, because attach and detach calls made before the recorder is in place
  // are missing from the log.
  recordImageToolCalls(host, log);
  auto release = host.release(version("1.0.0"));
  auto outcome = runInstall(host, release);
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.installed, host.target());
  EXPECT_EQ(outcome.progress, bothMessages);
  EXPECT_TRUE(host.accepts(host.target()));
  EXPECT_EQ(Host::versionOf(host.target()), "1.0.0");
  EXPECT_EQ(imageToolCalls(log, "attach"), 1);
  EXPECT_EQ(imageToolCalls(log, "detach"), 1);
  EXPECT_TRUE(host.attachedVolumes().empty());

  auto staging = host.stagingDirectories();
  ASSERT_EQ(staging.size(), 1U);
  const auto name = staging[0].filename().string();
  // What follows the 15 characters of the prefix is the identifier that keeps staging directories
  // apart.
  const auto uuid = name.substr(std::string(".talvo-install-").size());
  EXPECT_TRUE(Platform::isUUID(uuid)) << name;
  // Compared with its own upper-case form, so a single lower-case hex digit fails while decimal
  // digits and hyphens pass unchanged.
  EXPECT_EQ(uuid, [&] {
    std::string upper = uuid;
    for (auto& c : upper) {
      // The cast to unsigned char comes first because std::toupper is undefined for negative
      // values, which a plain char may hold.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
  }());
  struct stat information {};
  // With lstat a symbolic link under this name would be examined itself instead of the directory
  // it leads to.
  ASSERT_EQ(::lstat(staging[0].c_str(), &information), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so the mode must be exactly
  // owner-only with none of those set.
  EXPECT_EQ(information.st_mode & 07777, 0700U);
  // The whole map is compared, so an additional journal member fails here just as a missing one
  // does.
  EXPECT_EQ(journalOf(staging[0]), (std::map<std::string, std::string>{
                                       {"target", "Talvo.app"},
                                       {"phase", "installed"},
                                       {"version", "1.0.0"},
                                   }));
  // Compact JSON, nothing but the journal in the staging directory.
  EXPECT_EQ(TalvoTest::readFile(staging[0] / "transaction.json").find(' '), std::string::npos);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(staging[0])) {
    names.push_back(entry.path().filename().string());
  }
  // The staged copy has been moved out to the target, and a first installation has no previous.app
  // to keep, so one name remains.
  EXPECT_EQ(names, std::vector<std::string>{"transaction.json"});
}

TEST(Install, AnUpdateSetsThePreviousCopyAsideInANewStagingDirectory) {
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  // Taken before the update, so that the directory the update adds can be told from this one.
  auto first = host.stagingDirectories();
  auto outcome = runInstall(host, host.release(version("1.1.0")));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(Host::versionOf(host.target()), "1.1.0");
  EXPECT_TRUE(host.accepts(host.target()));

  auto all = host.stagingDirectories();
  ASSERT_EQ(all.size(), 2U);
  // Picks whichever entry is not the earlier directory, so the test does not depend on the order
  // of the listing.
  auto second = all[0] == first[0] ? all[1] : all[0];
  EXPECT_NE(second, first[0]);
  EXPECT_EQ(journalOf(second).at("phase"), "installed");
  EXPECT_EQ(journalOf(second).at("version"), "1.1.0");
  EXPECT_EQ(Host::versionOf(second / "previous.app"), "1.0.0");
  EXPECT_TRUE(host.accepts(second / "previous.app"));
  EXPECT_TRUE(host.attachedVolumes().empty());
}

TEST(Install, ASameOrNewerTrustedCopyEndsTheCallAtOnce) {
  Host host;
  // The copy is placed directly, without install(), so no staging directory exists beforehand and
  // one created by the calls below would show in the snapshot.
  Host::copyBundle(host.makeApp(version("2.0.0")), host.target());
  const auto before = host.snapshot();
  // The installed copy is 2.0.0: the first round asks for the same version, the second for an
  // older one. Both count as success and return the target.
  for (const char* wanted : {"2.0.0", "1.9.0"}) {
    // An image that does not exist: no hash, no attach, no progress.
    Release release{host.work() / "absent.dmg",
                    host.artifactFor(host.makeImage(host.work() / "app-1"), wanted)};
    auto outcome = runInstall(host, release);
    EXPECT_EQ(outcome.error, "") << wanted;
    EXPECT_EQ(outcome.installed, host.target());
    EXPECT_TRUE(outcome.progress.empty());
  }
  EXPECT_EQ(host.snapshot(), before);
}

TEST(Install, ADamagedCopyOfOursIsReplacedAndKeptAsThePreviousOne) {
  // The release below is 1.0.0, so these are an equal and a newer version. An intact copy of
  // either would end the call at once; the damage is what makes the installer go on.
  for (const char* installed : {"1.0.0", "3.0.0"}) {
    SCOPED_TRACE(installed);
    Host host;
    Host::copyBundle(host.makeApp(version(installed)), host.target());
    TalvoTest::createFile(host.target() / "Contents/Resources/readme.txt", "damaged\n");
    // Guards the premise: if the changed resource did not break verification, the call would
    // return early and the test would prove nothing about replacement.
    ASSERT_FALSE(host.accepts(host.target()));

    auto outcome = runInstall(host, host.release(version("1.0.0")));
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(Host::versionOf(host.target()), "1.0.0");
    EXPECT_TRUE(host.accepts(host.target()));
    auto staging = host.stagingDirectories();
    ASSERT_EQ(staging.size(), 1U);
    // Finding the damaged text again shows that the old copy was moved aside as it stood, neither
    // repaired nor discarded.
    EXPECT_EQ(TalvoTest::readFile(staging[0] / "previous.app/Contents/Resources/readme.txt"),
              "damaged\n");
  }
}

TEST(Install, ACopyWhoseVersionIsNoReleaseIsReplacedAndKeptAsThePreviousOne) {
  Host host;
  // Its leading numbers are above 1.0.0, so a comparison that ignored the suffix would take this
  // copy for a newer one and leave it in place.
  Host::copyBundle(host.makeApp(version("9.0.0-beta.1")), host.target());
  auto outcome = runInstall(host, host.release(version("1.0.0")));
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(Host::versionOf(host.target()), "1.0.0");
  EXPECT_TRUE(host.accepts(host.target()));
  auto staging = host.stagingDirectories();
  ASSERT_EQ(staging.size(), 1U);
  EXPECT_EQ(Host::versionOf(staging[0] / "previous.app"), "9.0.0-beta.1");
}

TEST(Install, NeedsNoProgressCallback) {
  Host host;
  auto release = host.release(version("1.0.0"));
  // Calls install() directly because runInstall passes a callback of its own to record the
  // messages.
  EXPECT_EQ(host.installation().install(release.image, release.artifact, host.applications(), {}),
            host.target());
  EXPECT_TRUE(host.accepts(host.target()));
}

TEST(Install, AnErrorFromTheProgressCallbackStillDetachesTheImageOnce) {
  Host host;
  auto log = host.work() / "hdiutil.log";
  recordImageToolCalls(host, log);
  auto release = host.release(version("1.0.0"));
  // Both rounds share one host and one log. The round stopped at verifying ends before the image
  // is attached, and the round stopped at installing ends after it.
  for (auto stopAt : {InstallerMessage::verifying, InstallerMessage::installing}) {
    auto outcome = runInstall(host, release, [stopAt](InstallerMessage sent) {
      if (sent == stopAt) {
        // Not an InstallerError, so describeError puts the kind in front and the expected text is
        // "exception:stopped".
        throw std::runtime_error("stopped");
      }
    });
    EXPECT_EQ(outcome.error, "exception:stopped");
    EXPECT_TRUE(host.attachedVolumes().empty());
  }
  // A total over both rounds: none from the first and one from the second, whose detach must
  // happen although the callback threw.
  EXPECT_EQ(imageToolCalls(log, "attach"), 1);
  EXPECT_EQ(imageToolCalls(log, "detach"), 1);
  EXPECT_FALSE(fs::exists(host.target()));
  // Stopped after its first journal, the installation left a staging directory that announces
  // only a copy; the next start removes it.
  ASSERT_EQ(host.stagingDirectories().size(), 1U);
  EXPECT_EQ(journalOf(host.stagingDirectories()[0]).at("phase"), "copying");
  host.installation().recover(host.applications(), false);
  EXPECT_TRUE(host.stagingDirectories().empty());
}

TEST(Install, OnlyTheApplicationNamedTalvoIsTakenFromTheImage) {
  Host host;
  auto app = host.makeApp(version("1.0.0"));
  // The second bundle is 9.0.0, so choosing it by mistake would show in the version as well as in
  // the name.
  Host::copyBundle(host.makeApp(version("9.0.0")), app.parent_path() / "Talvo 2.app");
  auto image = host.makeImage(app.parent_path());
  // The artifact is made from this new image, since install() refuses an image whose hash differs
  // from the announced one.
  auto outcome = runInstall(host, {image, host.artifactFor(image, "1.0.0")});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(Host::versionOf(host.target()), "1.0.0");
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo 2.app"));
}

TEST(Install, TwoInstallationsUseTwoStagingDirectories) {
  Host host;
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  // With the same version still at the target the second call would return at once and create no
  // staging directory.
  fs::remove_all(host.target());
  ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  auto staging = host.stagingDirectories();
  ASSERT_EQ(staging.size(), 2U);
  EXPECT_NE(staging[0], staging[1]);
}

// ---------------------------------------------------------------------------------------------
// Every way the transaction can fail, with what it must leave: the error, how far the progress
// got, whether the image was attached and detached (exactly once when attached), and the
// Applications folder as it was (the previous copy back in place, no staging directory).

enum class Variant { firstInstallation, update };

// What one failure case works on. Hooks receive it by reference and may change the host, the
// release or the callback; it lives in the test body, so a callback that refers back to it stays
// valid during the run.
struct Scenario {
  Host host;
  Variant variant = Variant::firstInstallation;
  // Newer than the 1.0.0 that the update variant installs first; an equal or older release would
  // end the call before the failure could occur.
  AppSpec spec = version("2.0.0");
  Release release;
  std::function<void(InstallerMessage)> onProgress;
  std::string skip;  // why the row cannot run here
};

// One way to fail and its expected traces. Either setup hook may be null, but `error` is always
// called, after the run. The name becomes part of a test name, so it must be unique and made of
// letters, digits or underscores.
struct FailureRow {
  const char* name;
  std::function<void(AppSpec&, const Host&)> changeRelease;  // before the release is built
  std::function<void(Scenario&)> prepare;                    // after, with the host in place
  std::function<std::string(Scenario&)> error;               // the expected error
  std::size_t progress;                                      // how many progress messages
  int attaches, detaches;
  bool stagingLeft = false;  // the staging directory may remain, for recovery to settle
  // Set where the failure needs a previous copy, so that no first-installation case is made from
  // the row.
  bool updateOnly = false;
};

std::string message(const char* text) {
  return text;
}

// The text is taken from the standard library instead of being written out, so it agrees with the
// wording on the system running the tests.
const std::string notFound =
    "filesystem_error:" + std::make_error_code(std::errc::no_such_file_or_directory).message();
const std::string noSpace =
    "filesystem_error:" + std::make_error_code(std::errc::no_space_on_device).message();

// An image holding `bundle` under the name `name` and whatever `more` adds.
fs::path imageWith(Scenario& s, const std::function<void(const fs::path&)>& arrange) {
  // The folder is the same for repeated calls on one host, so a second call would add to what the
  // first arranged.
  auto volume = s.host.work() / "volume";
  fs::create_directories(volume);
  arrange(volume);
  return s.host.makeImage(volume);
}

void replaceImage(Scenario& s, const fs::path& image) {
  // Describes the new image afresh, so its hash matches and the run gets past the package check to
  // the fault the row is about. Earlier changes to the artifact are lost; make them after this
  // call.
  s.release = {image, s.host.artifactFor(image, s.spec.version)};
}

// The number of file-system entries a bundle is made of, itself included.
std::int64_t entriesOf(const fs::path& bundle) {
  // Starts at one for the bundle directory itself: a bundle holding one folder with one file gives
  // 3. Directory links are counted but not followed.
  std::int64_t count = 1;
  for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator();
       ++it) {
    ++count;
  }
  return count;
}

// The Applications folder on a file system with room for exactly `spare` more files.
void limitFiles(Scenario& s, std::int64_t spare) {
  // Mounted with ample room first, because the number of files in use is known only once the file
  // system is there; the remount then sets the limit. Without the mount the function must stop, or
  // it would measure and remount some other volume.
  if (!s.host.mountScratch(s.host.applications(), "size=1g,nr_inodes=100000")) {
    s.skip = "mounting a scratch file system is not permitted here";
    return;
  }
  // The spare count selects the step that fails. With 0 there is no room for the staging
  // directory, with 1 none for its journal. With 2 + 3 the copy gets three entries, and with 2
  // plus a whole bundle it completes but the next journal write finds no free file.
  const auto used = Host::usedFiles(s.host.applications());
  if (!s.host.remountScratch(s.host.applications(), "nr_inodes=" + std::to_string(used + spare))) {
    s.skip = "the scratch file system cannot be limited";
  }
}

// The three numbers place each failure: 0, 0, 0 is before any message, 1, 0, 0 before attaching,
// 1, 1, 0 a failed attach, 1, 1, 1 a refusal before the copy and 2, 1, 1 anything later. The size
// 1 << 62 doubles to more than std::int64_t holds and must still be refused.
const FailureRow failureRows[] = {
    {"RunningAtStart", nullptr,
     [](Scenario& s) {
       // Launched from where makeApp built it, not from the target, so the row also works when
       // nothing is installed yet.
       auto copy = s.host.makeApp(version("0.9.0"));
       s.host.launch(copy);
     },
     [](Scenario&) { return runningMessage; }, 0, 0, 0},
    {"RunningAfterTheCopyBegan", nullptr,
     [](Scenario& s) {
       auto copy = s.host.makeApp(version("0.9.0"));
       // Captures the path by value because this callback outlives the hook. Launching at the
       // installing message lets the check at the start pass, so a later check has to notice the
       // running copy.
       s.onProgress = [&s, copy](InstallerMessage sent) {
         if (sent == InstallerMessage::installing) {
           s.host.launch(copy);
         }
       };
     },
     [](Scenario&) { return runningMessage; }, 2, 1, 1},
    {"FolderNotWritable", nullptr,
     [](Scenario& s) {
       // A read-only mount refuses writes even to root, which permission bits would not. The
       // remount is tried only if the mount succeeded.
       if (!s.host.mountScratch(s.host.applications(), "size=16m") ||
           !s.host.remountScratch(s.host.applications(), "ro")) {
         s.skip = "mounting a scratch file system is not permitted here";
       }
     },
     [](Scenario&) {
       return message("Applications is not writable. Check folder permissions or use the full DMG");
     },
     0, 0, 0},
    {"NoRoomForTheRelease", nullptr,
     [](Scenario& s) { s.release.artifact.installedSizeBytes = std::int64_t{1} << 50; },
     [](Scenario&) { return message("Not enough disk space"); }, 0, 0, 0},
    {"ReleaseSizeBeyondAnyVolume", nullptr,
     [](Scenario& s) { s.release.artifact.installedSizeBytes = std::int64_t{1} << 62; },
     [](Scenario&) { return message("Not enough disk space"); }, 0, 0, 0},
    {"NoRoomForTheMeasuredApplication",
     [](AppSpec& spec, const Host&) {
       spec.extraFiles["Resources/large.bin"] = std::string(4 << 20, 'x');
     },
     [](Scenario& s) {
       // Room for the margin and the announced size (none), not for what the image holds.
       s.release.artifact.installedSizeBytes = 0;
       // 514 MiB less the 512 MiB margin leaves 2 MiB, enough for an announced size of zero but
       // not for the 4 MiB resource, so the refusal comes after the image is attached and
       // measured.
       if (!s.host.mountScratch(s.host.applications(), "size=" + std::to_string(514 << 20))) {
         s.skip = "mounting a scratch file system is not permitted here";
       }
     },
     [](Scenario&) { return message("Not enough disk space"); }, 1, 1, 1},
    {"ForeignApplicationAtTheTarget", nullptr,
     [](Scenario& s) {
       // Clears the copy that the update variant installed, so the two bundles do not mix; for a
       // first installation there is nothing to remove. The foreign application keeps AppSpec's
       // default version, which the update variant's last check compares with 1.0.0.
       fs::remove_all(s.host.target());
       AppSpec foreign;
       foreign.bundleID = "com.example.other";
       Host::copyBundle(s.host.makeApp(foreign), s.host.target());
     },
     [](Scenario&) { return message("An unrelated application occupies Talvo.app"); }, 0, 0, 0},
    {"PackageChanged", nullptr,
     [](Scenario& s) { s.release.artifact.sha512 = std::string(128, '0'); },
     [](Scenario&) { return message("Package changed before installation"); }, 1, 0, 0},
    {"ImageNotAttachable", nullptr,
     [](Scenario& s) {
       TalvoTest::writeFile(s.host.work() / "garbage.dmg", std::string(100000, 'g'));
       // The artifact is made from the garbage itself, so the hash agrees and the attach is what
       // fails.
       replaceImage(s, s.host.work() / "garbage.dmg");
     },
     [](Scenario&) {
       // The tool's name in this text is that of the recorder, so renaming the recorder's script
       // changes the expected error.
       return message("System verification or installation failed (recorded-hdiutil: 1)");
     },
     1, 1, 0},
    {"ApplicationIsALinkOnTheImage", nullptr,
     [](Scenario& s) {
       auto app = s.host.makeApp(s.spec);
       replaceImage(s, imageWith(s, [&](const fs::path& volume) {
                      // The link leads to an intact, properly signed application, so the refusal
                      // can only be about the link.
                      Host::copyBundle(app, volume / "Real.app");
                      fs::create_symlink("Real.app", volume / "Talvo.app");
                    }));
     },
     [](Scenario&) { return message("Unexpected application link"); }, 1, 1, 1},
    {"NoApplicationOnTheImage", nullptr,
     [](Scenario& s) {
       auto app = s.host.makeApp(s.spec);
       replaceImage(s, imageWith(s, [&](const fs::path& volume) {
                      // The bundle itself is valid; it merely lacks the expected name, and the
                      // installer must not go looking for another.
                      Host::copyBundle(app, volume / "Other.app");
                    }));
     },
     [](Scenario&) { return notFound; }, 1, 1, 1},
    {"TamperedOnTheImage", nullptr,
     [](Scenario& s) {
       auto app = s.host.makeApp(s.spec);
       // Changed after signing but before the image is made, so the image's hash is right and the
       // signature is not.
       TalvoTest::createFile(app / "Contents/Resources/readme.txt", "tampered\n");
       replaceImage(s, s.host.makeImage(app.parent_path()));
     },
     [](Scenario&) { return message("Application signature or publisher mismatch"); }, 1, 1, 1},
    {"ForeignTeam", [](AppSpec& spec, const Host&) { spec.foreignTeam = true; }, nullptr,
     [](Scenario&) { return message("Application signature or publisher mismatch"); }, 1, 1, 1},
    {"WrongSigningIdentifier",
     [](AppSpec& spec, const Host&) { spec.signingIdentifier = "com.example.other"; }, nullptr,
     [](Scenario&) { return message("Application signature or publisher mismatch"); }, 1, 1, 1},
    {"WrongBundleIdentifier",
     [](AppSpec& spec, const Host& host) {
       // Signed under our identifier while its property list names another.
       spec.bundleID = "com.example.other";
       // Lets the signature check pass, so that the run reaches the separate comparison of the
       // property list's identifier.
       spec.signingIdentifier = host.bundleID();
     },
     nullptr, [](Scenario&) { return message("Application identity mismatch"); }, 1, 1, 1},
    {"WrongVersion", [](AppSpec& spec, const Host&) { spec.version = "2.0"; },
     // The feed says 2.0.0; the application on the image says 2.0, which differs as text.
     [](Scenario& s) { s.release.artifact.appVersion = "2.0.0"; },
     [](Scenario&) { return message("Application version mismatch"); }, 1, 1, 1},
    {"UnsupportedSystemVersion",
     [](AppSpec& spec, const Host&) { spec.minimumSystemVersion = "16.0"; }, nullptr,
     [](Scenario&) { return message("This macOS version is not supported"); }, 1, 1, 1},
    {"ArchitectureMissing",
     [](AppSpec& spec, const Host&) {
       // Names the one architecture this machine does not have: on x64 the application is built
       // for arm64 alone, and the other way round.
       spec.architectures = {InstallerCore::nativeArch() == "x64" ? "arm64" : "x64"};
     },
     nullptr, [](Scenario&) { return message("Application architecture mismatch"); }, 1, 1, 1},
    {"ExecutableNotMachO",
     [](AppSpec& spec, const Host&) { spec.executable = AppSpec::Executable::plainProgram; },
     nullptr, [](Scenario&) { return message("Unsupported Mach-O format"); }, 1, 1, 1},
    {"ExecutableMissing",
     [](AppSpec& spec, const Host&) { spec.executable = AppSpec::Executable::missing; }, nullptr,
     [](Scenario&) { return notFound; }, 1, 1, 1},
    {"StagingDirectoryCannotBeCreated", nullptr, [](Scenario& s) { limitFiles(s, 0); },
     [](Scenario&) { return noSpace; }, 1, 1, 1},
    {"FirstJournalCannotBeWritten", nullptr, [](Scenario& s) { limitFiles(s, 1); },
     [](Scenario&) { return noSpace; }, 1, 1, 1, true},
    {"CopyToolFails", nullptr, [](Scenario& s) { s.host.system.ditto = "/bin/false"; },
     [](Scenario&) { return message("System verification or installation failed (false: 1)"); }, 2,
     1, 1},
    // The copy tool says only that it failed; the full volume is named, for the disk message.
    {"CopyRunsOutOfRoom", nullptr, [](Scenario& s) { limitFiles(s, 2 + 3); },
     [](Scenario&) { return message("Not enough disk space"); }, 2, 1, 1},
    {"CopyDoesNotVerify", nullptr,
     [](Scenario& s) {
       // A copy tool that copies and then damages one resource of the copy.
       s.host.system.ditto =
           s.host
               .script("damaging-ditto",
                       "'" + TalvoTest::toolPath("ditto") +
                           "' \"$@\" || exit 1\n"
                           "chmod u+w \"$5/Contents/Resources/readme.txt\" || exit 1\n"
                           "echo damaged > \"$5/Contents/Resources/readme.txt\"\n")
               .string();
     },
     [](Scenario&) { return message("Application signature or publisher mismatch"); }, 2, 1, 1},
    {"JournalOfTheSwapCannotBeWritten", nullptr,
     [](Scenario& s) { limitFiles(s, 2 + entriesOf(s.host.makeApp(s.spec))); },
     [](Scenario&) { return noSpace; }, 2, 1, 1},
    {"PreviousCopyCannotBeSetAside", nullptr,
     [](Scenario& s) {
       // The previous copy is a mount point of its own: it cannot be renamed.
       if (!s.host.mountScratch(s.host.target(), "size=16m")) {
         s.skip = "mounting a scratch file system is not permitted here";
       }
     },
     [](Scenario&) {
       // Linux refuses to rename a mount point with EBUSY. A first installation has no previous
       // copy to move, hence the update-only flag.
       return "filesystem_error:" +
              std::make_error_code(std::errc::device_or_resource_busy).message();
     },
     2, 1, 1, false, true},
    {"FinalVerificationFails", nullptr,
     [](Scenario& s) {
       // The system assessment refuses the application once it is in the Applications folder.
       s.host.system.spctl =
           s.host
               .script("refusing-spctl", "[ \"$4\" = '" + s.host.target().string() +
                                             "' ] && exit 3\nexec '" +
                                             TalvoTest::toolPath("spctl") + "' \"$@\"\n")
               .string();
     },
     [](Scenario&) {
       // The script exits with 3 only when its fourth argument is the target and hands other paths
       // to the real tool. The refusal therefore comes after the swap, which must be undone for
       // the snapshot to match.
       return message("System verification or installation failed (refusing-spctl: 3)");
     },
     2, 1, 1},
};

using FailureCase = std::tuple<const FailureRow*, Variant>;

class InstallFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(InstallFailure, LeavesTheFolderAsItWasAndTheImageDetached) {
  const auto& [row, variant] = GetParam();
  Scenario s;
  s.variant = variant;
  if (variant == Variant::update) {
    // Runs before the recorder is installed, so its attach and detach do not count. Its finished
    // staging directory belongs to the folder that the failed update must leave unchanged.
    ASSERT_EQ(runInstall(s.host, s.host.release(version("1.0.0"))).error, "");
  }
  if (row->changeRelease) {
    // Has to come before the release is built, since the application is made from this
    // specification.
    row->changeRelease(s.spec, s.host);
  }
  s.release = s.host.release(s.spec);
  auto log = s.host.work() / "hdiutil.log";
  recordImageToolCalls(s.host, log);
  if (row->prepare) {
    row->prepare(s);
  }
  // Hooks leave a reason instead of skipping themselves: GTEST_SKIP returns from the function it
  // stands in, which inside a hook would not end the test.
  if (!s.skip.empty()) {
    GTEST_SKIP() << s.skip;
  }
  // Taken after the hook, because some rows mount over the folder or replace the application in
  // it, and that altered state is the one to be restored.
  const auto before = s.host.snapshot();

  auto outcome = runInstall(s.host, s.release, s.onProgress);
  EXPECT_EQ(outcome.error, row->error(s));
  EXPECT_EQ(outcome.progress.size(), row->progress);
  EXPECT_EQ(imageToolCalls(log, "attach"), row->attaches);
  EXPECT_EQ(imageToolCalls(log, "detach"), row->detaches);
  EXPECT_TRUE(s.host.attachedVolumes().empty());
  if (row->stagingLeft) {
    // What the failed call left is settled by the next start's recovery.
    s.host.installation().recover(s.host.applications(), false);
  }
  EXPECT_EQ(s.host.snapshot(), before);
  if (variant == Variant::update) {
    EXPECT_EQ(Host::versionOf(s.host.target()), "1.0.0");
  }
}

std::vector<FailureCase> failureCases() {
  std::vector<FailureCase> cases;
  for (const auto& row : failureRows) {
    if (!row.updateOnly) {
      // Stores a pointer to the table's own row, valid for the whole run because the table has
      // static storage.
      cases.emplace_back(&row, Variant::firstInstallation);
    }
    cases.emplace_back(&row, Variant::update);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, InstallFailure, testing::ValuesIn(failureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           // Gives names such as RunningAtStart_Update, so a failing row can be
                           // picked with a test filter.
                           return std::string(std::get<0>(info.param)->name) +
                                  (std::get<1>(info.param) == Variant::update
                                       ? "_Update"
                                       : "_FirstInstallation");
                         });

// The Applications folder must hold the installed copy and the staged one side by side, and a
// margin for the system: sizes are chosen from this volume's free space so that once the size
// plus the margin would fit and twice the size plus the margin would not.
TEST(Install, TheFolderNeedsRoomForTwoCopiesAndTheMargin) {
  Host host;
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(host.applications().c_str(), &volume), 0);
  // Free blocks are counted in fragments; the block size stands in where the file system reports a
  // fragment size of zero.
  const auto unit = static_cast<std::int64_t>(volume.f_frsize ? volume.f_frsize : volume.f_bsize);
  const std::int64_t available = static_cast<std::int64_t>(volume.f_bavail) * unit;
  // 512 MiB, which has to agree with the margin the installer itself keeps, or the expected
  // results below shift.
  constexpr std::int64_t margin = std::int64_t{512} << 20;
  // Below 1 GiB the room beyond the margin shrinks towards nothing, and sizes derived from it
  // would no longer separate one copy from two.
  if (available < 2 * margin) {
    GTEST_SKIP() << "this volume has too little free space to tell the cases apart";
  }
  // A quarter of the room beyond the margin leaves half of it free; three quarters would fit
  // once but not twice. Either way a quarter of the free space is left for other writers.
  struct Case {
    // With 8704 MiB available, 8192 lie beyond the margin. A size of 2048 needs 4608 and fits;
    // 6144 would fit once at 6656 but needs 12800 for two copies; the full 8704 does not fit even
    // once.
    std::int64_t installedSize;
    bool fits;
  } cases[] = {
      {(available - margin) / 4, true}, {(available - margin) * 3 / 4, false}, {available, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installedSize);
    std::string error;
    try {
      // Calls the check alone, without an image, so sizes of many gigabytes can be tried and
      // nothing is written.
      host.installation().checkApplicationsFolder(host.applications(), c.installedSize);
    } catch (const InstallerCore::InstallerError& failure) {
      // Left empty when the check passes. An exception of another type is not caught here and
      // fails the test.
      error = failure.message();
    }
    EXPECT_EQ(error, c.fits ? "" : "Not enough disk space");
  }
}

}  // namespace
