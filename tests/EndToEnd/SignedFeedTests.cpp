// The installer built with "signedFeed" and a release floor, as a process against nginx: the
// publisher's signed releases install and update, a refreshed feed keeps its images and is
// accepted, and each feed the host could forge, replay or freeze is refused with the verification
// message before any image is requested.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "EndToEndHost.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "support/SignedFeeds.hpp"
#include "support/TestBytes.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
namespace SignedFeed = InstallerCore::SignedFeed;
using Events = std::vector<std::string>;

// Passed to startInstaller in place of the program it runs by default, so the runs below all go
// through the build that checks feed signatures.
const fs::path signedFeedInstaller = TALVO_E2E_SIGNED_FEED_INSTALLER;

// The folder that holds the anchor also serves as the signing identity, for the release tool and
// for signWithOpenSSL, so what is signed with it chains to the root the releases use.
fs::path publisher() {
  return suite().releases->anchor().parent_path();
}

// The version only completes the image's file name: the same folder is read while 1.0.0 is the
// published release.
fs::path servedFolder(const EndToEndHost& host) {
  return host.servedImage("2.0.0").parent_path();
}

std::int64_t serialOf(const std::string& feed) {
  return SignedFeed::validity(SignedFeed::split(feed).content).serial;
}

// The count covers the whole request log, so a caller compares it with an earlier count rather
// than with zero.
std::size_t imageRequests(const EndToEndHost& host) {
  const auto log = host.requests();
  return static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [](const auto& entry) { return entry.path.ends_with(".dmg"); }));
}

// Runs the signed-feed installer to its end; its exit status, -1 when it did not end.
int runSignedFeedInstaller(EndToEndHost& host, const std::string& name) {
  auto run = host.startInstaller(name, signedFeedInstaller);
  const auto status = run->waitForExit(std::chrono::minutes(2));
  if (!status || *status != 0) {
    // Recorded without stopping, so the installer's errors reach the report; the caller's
    // ASSERT_EQ on the returned status is what ends the test.
    ADD_FAILURE() << name << " ended with " << (status ? std::to_string(*status) : "no exit")
                  << "; its errors:\n"
                  << run->error();
  }
  return status.value_or(-1);
}

TEST(EndToEndSignedFeed, FirstInstallUpdateAndARefreshedFeed) {
  EndToEndHost host;
  host.publish("1.0.0");
  host.startServer();
  ASSERT_EQ(runSignedFeedInstaller(host, "install-1"), 0);
  EXPECT_EQ(host.installedVersion(), "1.0.0");
  const auto first = TalvoTest::readFile(servedFolder(host) / "latest-mac.yml");
  EXPECT_EQ(SignedFeed::acceptedSerial(host.cache(), host.config().channelURL), serialOf(first));

  host.publish("2.0.0");
  host.leavePendingMarker();
  ASSERT_EQ(runSignedFeedInstaller(host, "update-2"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());

  // The daily job: the feed signed anew, the images byte for byte as they were.
  const fs::path image = host.servedImage("2.0.0");
  // Digests stand in for the images, so a mismatch prints two short strings and not the image's
  // bytes.
  const std::string imageBefore = TalvoTest::sha512Hex(TalvoTest::readFile(image));
  const auto feedBefore = TalvoTest::readFile(servedFolder(host) / "latest-mac.yml");
  auto refreshed = TalvoTest::runTool(
      TalvoTest::toolPath("talvo-release"),
      {"refresh", servedFolder(host).string(), "--identity", publisher().string()});
  ASSERT_EQ(refreshed.status, 0) << refreshed.error;
  EXPECT_EQ(TalvoTest::sha512Hex(TalvoTest::readFile(image)), imageBefore);
  const auto feedAfter = TalvoTest::readFile(servedFolder(host) / "latest-mac.yml");
  // Strictly greater, or the accepted serial checked at the end would match even if the refreshed
  // feed had never been taken in.
  ASSERT_GT(serialOf(feedAfter), serialOf(feedBefore));
  host.leavePendingMarker();
  ASSERT_EQ(runSignedFeedInstaller(host, "after-refresh"), 0);
  EXPECT_EQ(SignedFeed::acceptedSerial(host.cache(), host.config().channelURL),
            serialOf(feedAfter));
  // 2.0.0 appears twice because the run after the refresh opens the application again, though its
  // version did not change.
  EXPECT_TRUE(eventually([&] {
    return host.launches() == Events{"1.0.0", "2.0.0", "2.0.0"};
  })) << testing::PrintToString(host.launches());
}

// `feed` is called only when its turn comes, and `message` is the text expected right after
// "Installer failed: ".
struct Forgery {
  const char* name;
  std::function<std::string()> feed;
  std::string message;
};

TEST(EndToEndSignedFeed, ForgedReplayedAndExpiredFeedsAreRefusedBeforeAnyImageIsRequested) {
  EndToEndHost host;
  const TalvoTest::TemporaryDirectory others{"talvo-e2e-publishers"};
  // Each of the two publishers is wrong in one respect: this one has a trusted root but another
  // team, the next the right team but a root that is not among the anchors.
  TalvoTest::makePublisher(others / "other-team", host.config().macTeamID + "X");
  TalvoTest::makePublisher(others / "untrusted", host.config().macTeamID);
  // The host trusts the other team's root too: only its team is wrong.
  TalvoTest::writeFile(suite().platformRoot / "anchors.pem",
                       TalvoTest::readFile(suite().releases->anchor()) +
                           TalvoTest::readFile(others / "other-team" / "root.pem"));

  host.publish("2.0.0");
  const fs::path feedFile = servedFolder(host) / "latest-mac.yml";
  // Read before the refresh below replaces the file: its signature stays valid, and only its lower
  // serial gives it away as a replay.
  const std::string original = TalvoTest::readFile(feedFile);
  // A newer signature of the same release is what this machine accepts first.
  ASSERT_EQ(TalvoTest::runTool(
                TalvoTest::toolPath("talvo-release"),
                {"refresh", servedFolder(host).string(), "--identity", publisher().string()})
                .status,
            0);
  const std::string current = TalvoTest::readFile(feedFile);
  host.startServer();
  ASSERT_EQ(runSignedFeedInstaller(host, "install"), 0);
  ASSERT_EQ(host.installedVersion(), "2.0.0");

  // Cut at the last signature line, so `content` is the text that was signed, still with the
  // current serial. `plain` also loses everything from the serial on, which lets withValidity
  // supply its own.
  const std::string content = current.substr(0, current.rfind("# signature: "));
  const std::string plain = content.substr(0, content.find("feedSerial: "));
  const std::vector<Forgery> forgeries = {
      {"the older feed replayed", [&] { return original; },
       "Feed signature older than one already accepted"},
      {"unsigned", [&] { return content; }, "Feed signature missing"},
      {"a digest changed",
       [&] {
         std::string feed = current;
         // The 8 is the length of "sha512: ", so `at` is the digest's first character. Swapping A
         // for B, or anything else for A, always changes it and keeps the feed's length and form.
         const auto at = feed.find("sha512: ") + 8;
         feed[at] = feed[at] == 'A' ? 'B' : 'A';
         return feed;
       },
       "Feed signature invalid"},
      {"another team", [&] { return TalvoTest::signWithOpenSSL(content, others / "other-team"); },
       "Feed signature from another team"},
      {"a root outside the anchors",
       [&] { return TalvoTest::signWithOpenSSL(content, others / "untrusted"); },
       "Feed signature invalid"},
      {"expired",
       [&] {
         // One above the accepted serial and signed by the real publisher, so neither the replay
         // check nor the signature can refuse it first: only the expiry is wrong.
         return TalvoTest::signWithOpenSSL(
             TalvoTest::withValidity(plain, serialOf(current) + 1, TalvoTest::timeFromNow(-60)),
             publisher());
       },
       "Feed signature expired"},
  };
  // Not zero, as the installation above fetched the image. It is taken once for all the forgeries,
  // so a request in any round shows.
  const std::size_t imagesBefore = imageRequests(host);
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    TalvoTest::writeFile(feedFile, forgery.feed());
    host.leavePendingMarker();
    // Events add up over the runs, so an earlier failure must not count for this one: if one
    // forgery has failed already, this round waits for the second installer_failed.
    const Events earlier = host.events();
    const auto failedBefore =
        std::count(earlier.begin(), earlier.end(), std::string("installer_failed"));
    auto run = host.startInstaller(std::string("forged-") + forgery.name, signedFeedInstaller);
    EXPECT_TRUE(eventually(
        [&] {
          const auto events = host.events();
          return std::count(events.begin(), events.end(), std::string("installer_failed")) >
                 failedBefore;
        },
        std::chrono::minutes(1)));
    // Waited for separately, since the event and the error text need not arrive together.
    EXPECT_TRUE(eventually([&] {
      return run->error().find("Installer failed: " + forgery.message) != std::string::npos;
    })) << run->error();
    // The waits above do not need the process to exit. Left running, it would be met by the next
    // round's start, which would then not read the next forgery by itself.
    run->kill();
    EXPECT_EQ(imageRequests(host), imagesBefore);
    EXPECT_EQ(host.installedVersion(), "2.0.0");
  }
  // The expired feed carried a higher serial. Had any refusal stored it, the publisher's current
  // feed would from then on count as older than one already accepted.
  EXPECT_EQ(SignedFeed::acceptedSerial(host.cache(), host.config().channelURL), serialOf(current));
}

}  // namespace
}  // namespace EndToEnd
