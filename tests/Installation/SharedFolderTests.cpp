// An Applications folder that other accounts share: a copy that another account could change is
// never trusted (not opened, not kept as it is, never set aside to be put back), a folder whose
// entries anyone may replace is refused, and a copy of another's that this user cannot remove
// leaves no way to install. Each case is tried as root and as a user without privileges, with a
// second account owning what the case gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Installation/TransactionFixture.hpp"
#include "Platform/UUID.hpp"
#include "support/TestNames.hpp"
#include "support/Unprivileged.hpp"

namespace {

using namespace InstallationTest;

constexpr uid_t otherAccount = 4242;
constexpr uid_t nobody = 65534;  // whom runUnprivileged acts as
const std::string permissionMessage =
    "Applications is not writable. Check folder permissions or use the full DMG";

void chownTree(const fs::path& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
    }
  }
}

// Who owns something in a case: the account the installer runs as, root, or another account.
enum class Owner { user, root, other };

uid_t uidOf(Owner owner, uid_t user) {
  switch (owner) {
    case Owner::user:
      return user;
    case Owner::root:
      return 0;
    case Owner::other:
      break;
  }
  return otherAccount;
}

// What an installer running as one account makes of the folder.
struct Verdict {
  bool opened;    // existing() returns the copy
  bool installs;  // checkApplicationsFolder() lets an installation go ahead
  bool operator==(const Verdict&) const = default;
};

struct SharingCase {
  std::string name;
  unsigned folderMode;
  Owner folderOwner, copyOwner;
  // One entry of the copy (relative to the bundle) handed to another account, when not empty.
  std::string otherAccountsEntry;
  Verdict asRoot, asUser;
  // Every folder of the copy given this mode, when not 0.
  unsigned copyFolderMode = 0;
};

void PrintTo(const SharingCase& c, std::ostream* out) {
  *out << c.name;
}

class SharedApplications : public testing::TestWithParam<SharingCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "handing files to other accounts takes root";
    }
    // The unprivileged installer must reach the folder, the trust anchors and the tools.
    for (auto folder = host.applications().parent_path(); folder != folder.root_path();
         folder = folder.parent_path()) {
      struct stat status {};
      ASSERT_EQ(::stat(folder.c_str(), &status), 0);
      ASSERT_EQ(::chmod(folder.c_str(), (status.st_mode & 07777) | 0111), 0) << folder;
    }
    fs::permissions(host.platformRoot(), fs::perms::owner_all | fs::perms::group_exec |
                                             fs::perms::others_exec | fs::perms::others_read);
    app = host.makeApp(version("2.0.0"));
  }

  // Lays the folder out as the case says for an installer running as `user`, and asks it.
  Verdict verdictFor(const SharingCase& c, uid_t user) {
    fs::remove_all(host.target());
    Host::copyBundle(app, host.target());
    chownTree(host.target(), uidOf(c.copyOwner, user));
    if (c.copyFolderMode != 0) {
      EXPECT_EQ(::chmod(host.target().c_str(), c.copyFolderMode), 0);
      for (const auto& entry : fs::recursive_directory_iterator(host.target())) {
        if (entry.is_directory() && !entry.is_symlink()) {
          EXPECT_EQ(::chmod(entry.path().c_str(), c.copyFolderMode), 0) << entry.path();
        }
      }
    }
    if (!c.otherAccountsEntry.empty()) {
      chownTree(host.target() / c.otherAccountsEntry, otherAccount);
    }
    EXPECT_EQ(::chown(host.applications().c_str(), uidOf(c.folderOwner, user),
                      uidOf(c.folderOwner, user)),
              0);
    EXPECT_EQ(::chmod(host.applications().c_str(), c.folderMode), 0);
    const auto installation = host.installation();
    auto ask = [&] {
      int verdict = 0;
      try {
        if (installation.existing(host.applications(), std::nullopt) == host.target()) {
          verdict |= 1;
        }
      } catch (...) {
        verdict |= 4;
      }
      try {
        installation.checkApplicationsFolder(host.applications(), 1 << 20);
        verdict |= 2;
      } catch (const InstallerCore::InstallerError& error) {
        if (error.message() != permissionMessage) {
          verdict |= 8;
        }
      } catch (...) {
        verdict |= 8;
      }
      return verdict;
    };
    const int verdict = user == 0 ? ask() : TalvoTest::runUnprivileged(ask);
    EXPECT_EQ(verdict & 12, 0) << "an error other than the permission message: " << verdict;
    return {(verdict & 1) != 0, (verdict & 2) != 0};
  }

  Host host;
  fs::path app;
};

TEST_P(SharedApplications, OnlyACopyNoOtherAccountCanChangeIsTrusted) {
  const auto& c = GetParam();
  EXPECT_EQ(verdictFor(c, 0), c.asRoot) << "as root";
  EXPECT_EQ(verdictFor(c, nobody), c.asUser) << "as a user";
}

const std::string nestedFile = "Contents/Frameworks/Helper.framework/Contents/Info.plist";

INSTANTIATE_TEST_SUITE_P(
    Folders, SharedApplications,
    testing::Values(
        SharingCase{"the user's copy in the user's folder",
                    0755,
                    Owner::user,
                    Owner::user,
                    "",
                    {true, true},
                    {true, true}},
        SharingCase{"a copy of root's in the user's folder",
                    0755,
                    Owner::user,
                    Owner::root,
                    "",
                    {true, true},
                    {true, true}},
        SharingCase{"the user's copy in a sticky folder anyone may write to",
                    01777,
                    Owner::root,
                    Owner::user,
                    "",
                    {true, true},
                    {true, true}},
        // Root may remove it and install over it; a user may not even move it.
        SharingCase{"another account's copy in a sticky folder anyone may write to",
                    01777,
                    Owner::root,
                    Owner::other,
                    "",
                    {false, true},
                    {false, false}},
        // Whatever the copy lets anyone do inside it, the sticky folder keeps the user from
        // taking it away.
        SharingCase{"another account's copy open to all in a sticky folder anyone may write to",
                    01777,
                    Owner::root,
                    Owner::other,
                    "",
                    {false, true},
                    {false, false},
                    0777},
        SharingCase{"another account's copy in the user's folder",
                    0755,
                    Owner::user,
                    Owner::other,
                    "",
                    {false, true},
                    {false, false}},
        SharingCase{"the user's copy in a folder anyone may write to, not sticky",
                    0777,
                    Owner::user,
                    Owner::user,
                    "",
                    {false, false},
                    {false, false}},
        // The user is in no group here: the group-writable folder is root's and its group's.
        SharingCase{"the user's copy in a group-writable folder of root's",
                    0775,
                    Owner::root,
                    Owner::user,
                    "",
                    {true, true},
                    {true, false}},
        // The user may remove a file of another's from a folder of the user's own.
        SharingCase{"the user's copy with a file of another account's inside a nested bundle",
                    0755,
                    Owner::user,
                    Owner::user,
                    nestedFile,
                    {false, true},
                    {false, true}},
        SharingCase{"the user's copy with a folder of another account's inside",
                    0755,
                    Owner::user,
                    Owner::user,
                    "Contents/Resources",
                    {false, true},
                    {false, false}}),
    [](const auto& info) { return TalvoTest::testName(info.param.name); });

// As root, who may remove it: another account's genuine copy of the very release is installed
// over, never taken for the installed one, and nothing of it is kept to be put back.
TEST(SharedInstall, AnotherAccountsCopyIsInstalledOverAndRemoved) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to other accounts takes root";
  }
  for (const char* installed : {"1.0.0", "2.0.0"}) {
    SCOPED_TRACE(installed);
    Host host;
    Host::copyBundle(host.makeApp(version(installed)), host.target());
    TalvoTest::createFile(host.target() / "Contents/Resources/planted.txt", "theirs\n");
    chownTree(host.target(), otherAccount);

    auto outcome = runInstall(host, host.release(version("2.0.0")));
    ASSERT_EQ(outcome.error, "");
    EXPECT_FALSE(outcome.progress.empty()) << "taken for the installed copy";
    EXPECT_EQ(Host::versionOf(host.target()), "2.0.0");
    EXPECT_TRUE(host.accepts(host.target()));
    EXPECT_FALSE(fs::exists(host.target() / "Contents/Resources/planted.txt"));
    struct stat status {};
    ASSERT_EQ(::stat(host.target().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0U);
    auto staging = host.stagingDirectories();
    ASSERT_EQ(staging.size(), 1U);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging[0] / "previous.app")));
    EXPECT_EQ(journalOf(staging[0]).at("phase"), "installed");
  }
}

// A set-aside copy that another account could change is never put back, by the start-up restore
// or by recovery: the transaction is over with nothing to restore.
TEST(SharedInstall, ABackupAnotherAccountCouldChangeIsNeverPutBack) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "handing files to other accounts takes root";
  }
  for (const std::string& entry : {std::string(), std::string("Contents/MacOS")}) {
    SCOPED_TRACE(entry.empty() ? "the whole copy" : entry);
    Host host;
    auto staging = host.applications() / (".talvo-install-" + Platform::randomUUID());
    fs::create_directory(staging);
    fs::permissions(staging, fs::perms::owner_all);
    TalvoTest::writeFile(
        staging / "transaction.json",
        nlohmann::json{{"target", "Talvo.app"}, {"phase", "replacing"}, {"version", "2.0.0"}}
            .dump());
    Host::copyBundle(host.makeApp(version("1.0.0")), staging / "previous.app");
    chownTree(staging / "previous.app" / entry, otherAccount);

    EXPECT_FALSE(host.installation().restoreBackup(host.applications()));
    EXPECT_FALSE(fs::exists(host.target()));
    host.installation().recover(host.applications(), false);
    EXPECT_FALSE(fs::exists(host.target()));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(host.events(), std::vector<std::string>{"recovery_missing_app_cleared"});
  }
}

}  // namespace
