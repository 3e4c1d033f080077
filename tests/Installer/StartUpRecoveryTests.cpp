// What the installer does at start-up with what an earlier run left behind: an application set
// aside by a run killed in the swap, offline and online, and a marker that cannot be read.
#include <gtest/gtest.h>

#include <QPushButton>
#include <nlohmann/json.hpp>

#include "InstallerCore/PendingInstallation.hpp"
#include "InstallerTestHost.hpp"
#include "Platform/UUID.hpp"
#include "support/TestNames.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
using InstallerCore::InstallerMessage;
using Events = std::vector<std::string>;

std::string installedVersion(const InstallerHost& host) {
  return InstallerCore::ApplicationMetadata::read(host.applications() / "Talvo.app").version;
}

std::vector<fs::path> stagingDirectories(const InstallerHost& host) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    if (entry.path().filename().string().starts_with(".talvo-install-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// What a run killed between setting `previous` aside and moving the staged `next` in leaves: no
// Talvo.app, a staging directory with the "replacing" journal, the old copy as previous.app
// beside the staged copy, and the marker of the unfinished installation.
void leaveAKillBetweenTheRenames(InstallerHost& host, const std::string& previous,
                                 const std::string& next) {
  const fs::path staging = host.applications() / (".talvo-install-" + Platform::randomUUID());
  fs::create_directory(staging);
  fs::permissions(staging, fs::perms::owner_all);
  host.installDirectly(next);
  fs::rename(host.applications() / "Talvo.app", staging / "Talvo.app");
  host.installDirectly(previous);
  TalvoTest::writeFile(
      staging / "transaction.json",
      nlohmann::json{{"target", "Talvo.app"}, {"phase", "replacing"}, {"version", next}}.dump());
  fs::rename(host.applications() / "Talvo.app", staging / "previous.app");
  fs::create_directories(host.cache());
  InstallerCore::PendingInstallation::begin(host.cache(), host.config().channelURL);
}

struct AfterAKillCase {
  const char* what;
  bool killed;  // the swap was killed between its renames (else 1.0.0 is simply installed)
  bool online;
  Events events;
  std::string opened;  // the version opened; "" when the network error is shown instead
  bool markerStays;
};

void PrintTo(const AfterAKillCase& row, std::ostream* out) {
  *out << row.what;
}

class AfterAKill : public ::testing::TestWithParam<AfterAKillCase> {};

TEST_P(AfterAKill, TheUserGetsTalvoBackWithOrWithoutTheNetwork) {
  const AfterAKillCase& row = GetParam();
  InstallerHost host;
  host.publish("2.0.0");
  if (row.killed) {
    leaveAKillBetweenTheRenames(host, "1.0.0", "2.0.0");
  } else {
    host.installDirectly("1.0.0");
    fs::create_directories(host.cache());
    InstallerCore::PendingInstallation::begin(host.cache(), host.config().channelURL);
  }
  if (!row.online) {
    host.server.stop();
    host.downloadTiming = InstallerHost::withoutPauses();  // the feed's retries are not waited out
  }
  host.makeDelegate().applicationDidFinishLaunching();

  if (row.opened.empty()) {
    ASSERT_TRUE(runUntil([&] {
      return host.delegate->window() && !host.delegate->isActive() &&
             host.delegate->window()->action()->isVisible();
    }));
    EXPECT_EQ(host.statusText(),
              QString::fromStdString(host.text(InstallerMessage::network_error)));
    EXPECT_EQ(host.terminations, 0);
  } else {
    ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
    EXPECT_TRUE(runUntil([&] { return host.launches() == std::vector<std::string>{row.opened}; }));
    EXPECT_EQ(installedVersion(host), row.opened);
  }
  EXPECT_EQ(host.events(), row.events);
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_EQ(fs::exists(host.cache() / "pending-install"), row.markerStays);
  // The interrupted swap is settled: its backup came back, its staged copy never went in.
  if (row.killed && row.online) {
    EXPECT_EQ(stagingDirectories(host).size(), 1u);  // the new installation's own
  } else {
    EXPECT_TRUE(stagingDirectories(host).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, AfterAKill,
    ::testing::Values(AfterAKillCase{"killed in the swap then offline",
                                     true,
                                     false,
                                     {"installer_opened", "recovery_backup_restored",
                                      "pending_install_resumed", "app_opened"},
                                     "1.0.0",
                                     true},
                      AfterAKillCase{"killed in the swap then online",
                                     true,
                                     true,
                                     {"installer_opened", "recovery_backup_restored",
                                      "pending_install_resumed", "manifest_resolved",
                                      "payload_started", "payload_verified", "install_started",
                                      "install_succeeded", "payload_cache_removed", "app_opened"},
                                     "2.0.0",
                                     false},
                      // Nothing was put back in this run: an unfinished installation offline is the
                      // network's error, as ever.
                      AfterAKillCase{
                          "an installation pending offline",
                          false,
                          false,
                          {"installer_opened", "pending_install_resumed", "installer_failed"},
                          "",
                          true}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

struct UnreadableMarkerCase {
  const char* what;
  std::function<void(const fs::path& marker)> make;
};

void PrintTo(const UnreadableMarkerCase& row, std::ostream* out) {
  *out << row.what;
}

class AnUnreadableMarker : public ::testing::TestWithParam<UnreadableMarkerCase> {};

// A marker that cannot be read is an unfinished installation: the attempt replaces it and the
// installation is carried on, where it once stopped every run and every Retry at the search.
TEST_P(AnUnreadableMarker, IsCarriedOnAsAPendingInstallation) {
  InstallerHost host;
  host.installDirectly("1.0.0");
  host.publish("2.0.0");
  fs::create_directories(host.cache());
  GetParam().make(host.cache() / "pending-install");
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "pending_install_resumed", "manifest_resolved",
                    "payload_started", "payload_verified", "install_started", "install_succeeded",
                    "payload_cache_removed", "app_opened"}));
  EXPECT_EQ(installedVersion(host), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
}

INSTANTIATE_TEST_SUITE_P(StartUp, AnUnreadableMarker,
                         ::testing::Values(UnreadableMarkerCase{"not UTF-8",
                                                                [](const fs::path& marker) {
                                                                  TalvoTest::writeFile(
                                                                      marker, "https://\xff\xfe/");
                                                                }},
                                           UnreadableMarkerCase{
                                               "a directory",
                                               [](const fs::path& marker) {
                                                 fs::create_directories(marker / "inner");
                                                 TalvoTest::writeFile(marker / "inner/file", "x");
                                               }}),
                         [](const auto& info) { return TalvoTest::testName(info.param.what); });

}  // namespace
}  // namespace InstallerTest
