// An installer built with "signedFeed" (and a release floor) against the test release server:
// the publisher's signed release installs, and every feed the host could forge, freeze or roll
// back is refused with the verification message before any image is asked for.

#include <gtest/gtest.h>

#include <QPushButton>
#include <functional>

#include "InstallerCore/SignedFeed.hpp"
#include "InstallerTestHost.hpp"
#include "support/SignedFeeds.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
namespace SignedFeed = InstallerCore::SignedFeed;
using InstallerCore::InstallerMessage;
using Events = std::vector<std::string>;

std::size_t imageRequests(const TalvoTest::ReleaseServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    count += request.path.ends_with(".dmg") ? 1 : 0;
  }
  return count;
}

// The publisher's identity (talvo-release identity), which signs the suite's releases.
fs::path publisher() {
  return suite().releases->anchor().parent_path();
}

// The feed of release 2.0.0 as the publisher signed it, and its unsigned content.
std::string publishedFeed() {
  return TalvoTest::readFile(suite().releases->release("2.0.0") / "latest-mac.yml");
}
std::string contentOf(const std::string& feed) {
  return feed.substr(0, feed.rfind("# signature: "));
}
std::string withoutKeys(const std::string& feed) {
  return feed.substr(0, feed.find("feedSerial: "));
}

// Another team under a root this host trusts, and the suite's team under one it does not.
struct OtherPublishers {
  OtherPublishers() {
    TalvoTest::makePublisher(directory / "other-team", "OTHERTEAM1");
    TalvoTest::makePublisher(directory / "untrusted", teamID);
    TalvoTest::writeFile(directory / "anchors.pem",
                         TalvoTest::readFile(suite().releases->anchor()) +
                             TalvoTest::readFile(directory / "other-team" / "root.pem"));
  }
  TalvoTest::TemporaryDirectory directory{"talvo-other-publishers"};
};

const OtherPublishers& others() {
  static const OtherPublishers made;
  return made;
}

class SignedFeedHost : public InstallerHost {
 public:
  SignedFeedHost() {
    system.codeSigningAnchors = others().directory / "anchors.pem";
    publish("2.0.0");
  }
  InstallerCore::Config signedConfig() const {
    auto configured = config();
    configured.signedFeed = true;
    configured.minimumReleaseVersion = "2.0.0";
    return configured;
  }
  TalvoInstaller::AppDelegate& start(const InstallerCore::Config& configured) {
    delegate.reset();
    delegate = std::make_unique<TalvoInstaller::AppDelegate>(configured, environment(), strings);
    delegate->applicationDidFinishLaunching();
    return *delegate;
  }
  std::optional<std::int64_t> accepted() const {
    return SignedFeed::acceptedSerial(cache(), signedConfig().channelURL);
  }
};

TEST(SignedFeedFlow, ThePublishersSignedReleaseInstallsAndItsSerialIsKept) {
  SignedFeedHost host;
  host.start(host.signedConfig());
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_EQ(host.accepted(),
            SignedFeed::validity(SignedFeed::split(publishedFeed()).content).serial);
}

struct Forgery {
  const char* name;
  std::function<std::string()> feed;
  std::string message;
  // Done to the host before the run: an earlier acceptance, a higher floor.
  std::function<void(SignedFeedHost&, InstallerCore::Config&)> before = {};
};

TEST(SignedFeedFlow, EachForgedFeedIsRefusedBeforeAnyImageIsAsked) {
  const std::string good = publishedFeed();
  const auto stated = SignedFeed::validity(SignedFeed::split(good).content);
  const std::vector<Forgery> forgeries = {
      {"unsigned", [&] { return contentOf(good); }, "Feed signature missing"},
      {"tampered",
       [&] {
         std::string feed = good;
         // Another image's digest: the attack the signature is there for.
         const auto at = feed.find("sha512: ") + 8;
         feed[at] = feed[at] == 'A' ? 'B' : 'A';
         return feed;
       },
       "Feed signature invalid"},
      {"signed by another team",
       [&] {
         return TalvoTest::signWithOpenSSL(contentOf(good), others().directory / "other-team");
       },
       "Feed signature from another team"},
      {"signed up to a root the host does not trust",
       [&] {
         return TalvoTest::signWithOpenSSL(contentOf(good), others().directory / "untrusted");
       },
       "Feed signature invalid"},
      {"expired",
       [&] {
         return TalvoTest::signWithOpenSSL(
             TalvoTest::withValidity(withoutKeys(good), stated.serial + 1,
                                     TalvoTest::timeFromNow(-60)),
             publisher());
       },
       "Feed signature expired"},
      {"older than one accepted", [&] { return good; },
       "Feed signature older than one already accepted",
       [&](SignedFeedHost& host, InstallerCore::Config& configured) {
         fs::create_directories(host.cache());
         SignedFeed::recordAcceptedSerial(host.cache(), configured.channelURL, stated.serial + 1);
       }},
      {"below the floor", [&] { return good; },
       "Manifest release older than the minimum release version",
       [](SignedFeedHost&, InstallerCore::Config& configured) {
         configured.minimumReleaseVersion = "2.0.1";
       }},
  };
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    SignedFeedHost host;
    auto configured = host.signedConfig();
    if (forgery.before) {
      forgery.before(host, configured);
    }
    const auto acceptedBefore = host.accepted();
    host.server.publish(feedPath, forgery.feed());
    host.start(configured);
    ASSERT_NE(retryOffered(host), nullptr);
    EXPECT_EQ(host.statusText(),
              QString::fromStdString(host.text(InstallerMessage::verification_error)));
    EXPECT_EQ(host.events(), (Events{"installer_opened", "installer_failed"}));
    EXPECT_EQ(host.loggedErrors(), Events{forgery.message});
    EXPECT_EQ(imageRequests(host.server), 0u);
    EXPECT_EQ(host.accepted(), acceptedBefore) << "a refused feed moved the serial";
    std::size_t feedRequests = 0;
    for (const auto& request : host.server.requests()) {
      feedRequests += request.path == feedPath ? 1 : 0;
    }
    EXPECT_EQ(feedRequests, 1u) << "refused like a network failure: retried";
  }
}

// The host's forgery does not stay: once the publisher's feed is back, Retry installs.
TEST(SignedFeedFlow, RetryAfterTheForgedFeedIsGoneInstalls) {
  SignedFeedHost host;
  host.server.publish(feedPath, contentOf(publishedFeed()));
  host.start(host.signedConfig());
  QPushButton* retry = retryOffered(host);
  ASSERT_NE(retry, nullptr);
  host.server.publish(feedPath, publishedFeed());
  retry->click();
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_TRUE(host.installedCopyVerifies());
}

// Built without the setting, the installer reads a feed as before: a signature, good or not, is a
// comment to it.
TEST(SignedFeedFlow, WithoutTheSettingAForgedSignatureChangesNothing) {
  SignedFeedHost host;
  host.server.publish(feedPath, TalvoTest::signWithOpenSSL(contentOf(publishedFeed()),
                                                           others().directory / "other-team"));
  host.start(host.config());
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_FALSE(fs::exists(host.cache() / SignedFeed::acceptedSerialsName));
}

}  // namespace
}  // namespace InstallerTest
