#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "Download/DownloadFixture.hpp"
#include "Installation/InstallationHost.hpp"
#include "Installation/TransactionFixture.hpp"
#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Localization.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "support/SmallVolume.hpp"

// Running out of space while downloading, marking, journaling and installing: each reports the
// disk message and leaves nothing half-written in the private cache or the Applications folder.
// The out-of-space condition is real (a small memory file system mounted for the test), which
// needs root; without it, a child process with a file size limit shows the second half only.

namespace {

namespace fs = std::filesystem;
using InstallerCore::InstallerMessage;

using TalvoTest::SmallVolume;

#define REQUIRE_SMALL_VOLUME(volume)                                                    \
  if (!(volume).mounted()) {                                                            \
    GTEST_SKIP() << "cannot mount a small file system here (" << (volume).why() << ")"; \
  }

InstallerMessage messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    return InstallerCore::InstallerLocalization({}, {}).errorMessage(std::current_exception());
  }
  ADD_FAILURE() << "the call succeeded";
  return InstallerMessage::generic_error;
}

// The names in `folder`, leaving out the test's filler.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != ".filler") {
      names.insert(entry.path().filename().string());
    }
  }
  return names;
}

// Runs `call` with this process's files unable to grow past `limit` bytes (a write beyond fails
// with EFBIG instead of raising SIGXFSZ), and lifts the limit again. Returns 0 when `call`
// returned, 1 when it threw. It runs here rather than in a forked child: the test server's
// threads are running, and a child forked from a process with threads may not start its own.
int runWithFileSizeLimit(rlim_t limit, const std::function<void()>& call) {
  rlimit previous{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limited{std::min(limit, previous.rlim_max), previous.rlim_max};
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  int status = 0;
  try {
    call();
  } catch (...) {
    status = 1;
  }
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previousHandler);
  return status;
}

class FullCache : public DownloadTesting::DownloadTest {
 protected:
  std::string transferImage() {
    InstallerCore::Transfer transfer(server.transport(), config, file,
                                     static_cast<std::int64_t>(image.size()), cancel, nullptr);
    return DownloadTesting::failureOf([&] { transfer.run(Platform::URL(imageURL())); });
  }

  // What a failed download may leave: a true prefix of the image, and a validator that is whole.
  void expectNothingHalfWritten() const {
    expectTruePrefix(image);
    if (fs::exists(validator())) {
      EXPECT_EQ(TalvoTest::readFile(validator()), imageETag);
    }
    std::set<std::string> allowed = {file.filename().string(), validator().filename().string(),
                                     "pending-install"};
    for (const auto& name : namesIn(cache.path())) {
      EXPECT_TRUE(allowed.count(name)) << "left behind: " << name;
    }
  }
};

TEST_F(FullCache, ADownloadReportsTheDiskAndKeepsAResumablePrefix) {
  SmallVolume volume(cache.path(), "size=64k");
  REQUIRE_SMALL_VOLUME(volume);
  InstallerCore::Transfer transfer(server.transport(), config, file,
                                   static_cast<std::int64_t>(image.size()), cancel, nullptr);
  EXPECT_EQ(messageOf([&] { transfer.run(Platform::URL(imageURL())); }),
            InstallerMessage::disk_error);
  EXPECT_GT(fileContents().size(), 0u);
  expectNothingHalfWritten();
}

TEST_F(FullCache, TheMarkerAndTheJournalAreWholeOrAbsent) {
  SmallVolume volume(cache.path(), "size=64k");
  REQUIRE_SMALL_VOLUME(volume);
  const std::string feed = config.channelURL;
  InstallerCore::PendingInstallation::begin(cache.path(), feed);
  const fs::path staging = cache.path() / ".talvo-install-0F8FAD5B-D9CB-469F-A165-70867728950E";
  fs::create_directory(staging);
  InstallerCore::InstallJournal::write(staging, InstallerCore::InstallJournal::copying, "2.0.0");
  volume.fill();

  EXPECT_EQ(
      messageOf([&] { InstallerCore::PendingInstallation::begin(cache.path(), feed + "?again"); }),
      InstallerMessage::disk_error);
  EXPECT_EQ(TalvoTest::readFile(cache / "pending-install"), feed) << "the old marker, whole";
  EXPECT_EQ(messageOf([&] {
              InstallerCore::InstallJournal::write(
                  staging, InstallerCore::InstallJournal::replacing, "2.0.0");
            }),
            InstallerMessage::disk_error);
  EXPECT_EQ(InstallationTest::journalOf(staging).at("phase"), "copying") << "the old journal";
  EXPECT_EQ(namesIn(staging), std::set<std::string>{"transaction.json"});
  EXPECT_EQ(namesIn(cache.path()), (std::set<std::string>{"pending-install", staging.filename()}));
}

// Without the right to mount: a child whose files may not grow past a few bytes.
TEST_F(FullCache, WithAFileSizeLimitNothingIsLeftHalfWritten) {
  const std::string feed = config.channelURL;
  InstallerCore::PendingInstallation::begin(cache.path(), feed);
  EXPECT_EQ(runWithFileSizeLimit(10'000,
                                 [&] {
                                   InstallerCore::Transfer transfer(
                                       server.transport(), config, file,
                                       static_cast<std::int64_t>(image.size()), cancel, nullptr);
                                   transfer.run(Platform::URL(imageURL()));
                                 }),
            1);
  expectNothingHalfWritten();
  EXPECT_EQ(
      runWithFileSizeLimit(
          4, [&] { InstallerCore::PendingInstallation::begin(cache.path(), feed + "?again"); }),
      1);
  EXPECT_EQ(TalvoTest::readFile(cache / "pending-install"), feed);
  expectNothingHalfWritten();
}

// The Applications folder runs out of room while the application is copied in (the memory file
// system has space to spare but no more files: the free-space check passes, the copy fails).
TEST(FullApplicationsFolder, AnInstallLeavesTheFolderAsItWas) {
  InstallationTest::Host host;
  InstallationTest::AppSpec spec;
  spec.version = "2.0.0";
  auto release = host.release(spec);
  release.artifact.installedSizeBytes = 1 << 20;
  SmallVolume volume(host.applications(), "size=600m,nr_inodes=12");
  REQUIRE_SMALL_VOLUME(volume);

  auto outcome = InstallationTest::runInstall(host, release);
  EXPECT_EQ(outcome.error, "Not enough disk space");
  EXPECT_EQ(messageOf([&] {
              host.installation().install(release.image, release.artifact, host.applications(),
                                          [](InstallerMessage) {});
            }),
            InstallerMessage::disk_error);
  EXPECT_FALSE(outcome.installed);
  EXPECT_EQ(namesIn(host.applications()), std::set<std::string>{}) << "nothing half-written";

  // A copy already there stays whole, and the same failure is reported.
  volume.remount("nr_inodes=1000");
  InstallationTest::AppSpec older;
  older.version = "1.0.0";
  InstallationTest::Host::copyBundle(host.makeApp(older), host.target());
  volume.remount("nr_inodes=" + std::to_string(volume.filesUsed() + 4));
  const auto before = host.snapshot();
  EXPECT_EQ(InstallationTest::runInstall(host, release).error, "Not enough disk space");
  EXPECT_EQ(host.snapshot(), before);
}

}  // namespace
