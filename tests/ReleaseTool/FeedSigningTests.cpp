// The signed feed from the publisher's side: what build writes, what refresh changes (and what it
// keeps), and verify's lines on feeds that an installer built with "signedFeed" would refuse.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "ReleaseCommands.hpp"
#include "SampleBundle.hpp"
#include "support/SignedFeeds.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace SignedFeed = InstallerCore::SignedFeed;
using TalvoTest::lines;
using TalvoTest::runTool;
using TalvoTest::toolPath;

const std::string feedName = "latest-mac.yml";
// The expected lines in the table of refused feeds spell this value out, so the two must change
// together.
const std::string team = "ABCDE12345";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Keeps the lines of verify's output that report a failed check, so that a test can count them as
// well as compare them.
std::vector<std::string> failures(const std::string& output) {
  std::vector<std::string> failed;
  for (const auto& line : lines(output)) {
    if (line.starts_with("FAIL ")) {
      failed.push_back(line);
    }
  }
  return failed;
}

// The feed's text up to its signature line, and that line's start.
std::string unsignedPart(const std::string& feed) {
  // Searches from the end, so the last signature line is the one cut off. Without any such line
  // rfind gives npos and the text comes back whole.
  return feed.substr(0, feed.rfind("# signature: "));
}
std::string withoutKeys(const std::string& content) {
  // Cuts from the serial to the end, which also drops the expiry and a signature line if there is
  // one. This relies on the two keys closing the feed; the first test below checks that order.
  return content.substr(0, content.find("feedSerial: "));
}

// Each test gets its own publisher identity, sample application, configuration, home and platform
// root below one temporary folder. Tests call build first, then change or copy the release and run
// refresh or verify on it. The release folder doesn't exist until a build makes it.
class FeedSigning : public testing::Test {
 public:
  void SetUp() override {
    // The environment below points the tool at these two folders, so they must exist before the
    // first run.
    fs::create_directories(directory / "home");
    fs::create_directories(directory / "platform");
    ASSERT_EQ(runTool(releaseTool, TalvoTest::identityArguments(team, "Example", identity()),
                      environment())
                  .status,
              0);
    // The configuration written next turns on `signedFeed` and sets a floor of 2.0.0, which the
    // default release 2.14.0 passes.
    app = TalvoTest::makeApp(directory / "input");
    TalvoTest::createFile(config(), R"({"installerVersion": "1.0.0",
      "channelURL": "https://releases.example.test/desktop/mac/latest-mac.yml",
      "offlineURL": "https://www.example.test/download",
      "allowedHosts": ["releases.example.test"], "macTeamID": ")" +
                                        team + R"(", "bundleID": "com.example.talvo",
      "windowsSignerSHA256": [], "signedFeed": true, "minimumReleaseVersion": "2.0.0"})");
  }

  std::map<std::string, std::string> environment(
      const std::map<std::string, std::string>& more = {}) const {
    std::map<std::string, std::string> all{
        {"HOME", (directory / "home").string()},
        {"TALVO_PLATFORM_ROOT", (directory / "platform").string()},
        {"SOURCE_DATE_EPOCH", ""}};
    // Values in `more` replace the defaults of the same name; build uses this to state a time
    // through SOURCE_DATE_EPOCH.
    for (const auto& [name, value] : more) {
      all[name] = value;
    }
    return all;
  }
  fs::path identity() const { return directory / "identity"; }
  fs::path release() const { return directory / "release"; }
  fs::path config() const { return directory / "config.json"; }
  std::string feed(const fs::path& folder) const { return TalvoTest::readFile(folder / feedName); }

  TalvoTest::ToolResult build(const fs::path& out, const std::vector<std::string>& extra = {},
                              const std::map<std::string, std::string>& more = {}) const {
    auto arguments = TalvoTest::buildArguments(app, identity(), out);
    // Extra options follow the complete standard command, so a test names only what it adds.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(releaseTool, arguments, environment(more));
  }
  TalvoTest::ToolResult refresh(const fs::path& folder,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"refresh", folder.string(), "--identity",
                                       identity().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(releaseTool, arguments, environment());
  }
  TalvoTest::ToolResult verify(const fs::path& folder, const fs::path& configuration = {}) const {
    // Without a configuration or anchors of its own, a call falls back to the fixture's
    // configuration and the identity's root. Setting `anchors` changes each later verify of the
    // same test.
    return runTool(releaseTool,
                   {"verify", folder.string(), "--config",
                    (configuration.empty() ? config() : configuration).string(), "--anchors",
                    (anchors.empty() ? identity() / "root.pem" : anchors).string()},
                   environment());
  }
  // A copy of the release whose feed is `text`.
  fs::path variant(const std::string& name, const std::string& text) const {
    // The images and block maps are copied unchanged, so a different verdict can come only from
    // the feed. `name` becomes the folder's name and must be new within the test.
    const fs::path folder = directory / name;
    fs::copy(release(), folder, fs::copy_options::recursive);
    TalvoTest::createFile(folder / feedName, text);
    return folder;
  }

  const std::string releaseTool = toolPath("talvo-release");
  TalvoTest::TemporaryDirectory directory{"talvo-feed-signing"};
  fs::path app;
  fs::path anchors;  // the roots verify trusts; empty: the identity's
};

TEST_F(FeedSigning, BuildSignsTheFeedWithTheKeysAfterTheRelease) {
  // An hour in the past, so that a tool that used the current time instead of the stated one would
  // give another serial and fail.
  const std::time_t stated = std::time(nullptr) - 3600;
  auto built =
      build(release(), {"--feed-days", "7"}, {{"SOURCE_DATE_EPOCH", std::to_string(stated)}});
  ASSERT_EQ(built.status, 0) << built.error;
  const std::string text = feed(release());
  const auto parts = SignedFeed::split(text);
  // The serial is the signing time in whole seconds since the epoch, as the folder held no earlier
  // feed.
  EXPECT_EQ(SignedFeed::validity(parts.content).serial, stated);
  // The two keys close the feed after releaseDate, the signature line after them.
  const auto all = lines(std::string(parts.content));
  ASSERT_GE(all.size(), 3U);
  EXPECT_TRUE(all[all.size() - 3].starts_with("releaseDate: '")) << text;
  EXPECT_EQ(all[all.size() - 2], "feedSerial: " + std::to_string(stated));
  // formatTime takes milliseconds while the serial counts seconds, hence the factor. Seven days
  // are 604,800 seconds after the stated time.
  EXPECT_EQ(all[all.size() - 1],
            "feedExpires: '" + SignedFeed::formatTime((stated + 7 * 86'400) * 1000LL) + "'");

  // The publisher's standard tool verifies the signature, over exactly the bytes before it.
  const TalvoTest::TemporaryDirectory scratch{"talvo-feed-cms"};
  // The signature is detached, so openssl gets the content and the DER bytes as separate files. In
  // the call, `-binary` keeps it from converting line ends, which would change the signed bytes,
  // and `-purpose any` is needed because it otherwise expects a certificate for mail signing.
  TalvoTest::writeFile(scratch / "content", std::string(parts.content));
  TalvoTest::writeFile(scratch / "signature.der", parts.signature);
  auto checked = runTool(
      "/usr/bin/openssl",
      {"cms", "-verify", "-binary", "-inform", "DER", "-in", (scratch / "signature.der").string(),
       "-content", (scratch / "content").string(), "-CAfile", (identity() / "root.pem").string(),
       "-purpose", "any", "-out", "/dev/null"});
  EXPECT_EQ(checked.status, 0) << checked.error;

  // Readers that know nothing of the signature read the same release from it.
  InstallerCore::Config config = InstallerCore::Config::decode(TalvoTest::readFile(this->config()));
  // With signature checking off, the reader gets the full text, signature line included, and must
  // find the same release as in the text without the new lines.
  config.signedFeed = false;
  EXPECT_EQ(InstallerCore::readUpdateFeed(text, config),
            InstallerCore::readUpdateFeed(withoutKeys(std::string(parts.content)), config));
}

// A YAML library (PyYAML) reads the signed feed as the mapping of the feed without the new lines,
// plus the two keys: the comment and the unknown keys change nothing for the ecosystem's readers.
TEST_F(FeedSigning, AYAMLLibraryReadsTheSignedFeedAsThePlainOne) {
  // The default build makes both architectures, which is why the script expects two entries in
  // `files`.
  ASSERT_EQ(build(release()).status, 0);
  const std::string text = feed(release());
  const TalvoTest::TemporaryDirectory scratch{"talvo-feed-yaml"};
  TalvoTest::writeFile(scratch / "signed.yml", text);
  // Removes the signature line first and then the two keys, leaving the feed as it would be
  // without signing.
  TalvoTest::writeFile(scratch / "plain.yml", withoutKeys(unsignedPart(text)));
  // A failed assert ends Python with a nonzero status. Popping the two keys leaves mappings that
  // can be compared directly. The type check on the expiry matters because PyYAML turns an
  // unquoted timestamp into a date object; it stays a string only while it is quoted.
  auto compared =
      runTool("/usr/bin/python3",
              {"-c",
               "import sys, yaml\n"
               "signed = yaml.safe_load(open(sys.argv[1], 'rb'))\n"
               "plain = yaml.safe_load(open(sys.argv[2], 'rb'))\n"
               "serial = signed.pop('feedSerial')\n"
               "expires = signed.pop('feedExpires')\n"
               "assert type(serial) is int and type(expires) is str, (serial, expires)\n"
               "assert signed == plain, (signed, plain)\n"
               "assert len(plain['files']) == 2 and plain['version'] == '2.14.0', plain\n",
               (scratch / "signed.yml").string(), (scratch / "plain.yml").string()});
  EXPECT_EQ(compared.status, 0) << compared.error;
}

TEST_F(FeedSigning, SerialsGrowFromTheFeedInTheFolder) {
  // 400 days ahead, so the serial in the folder is far larger than any the next build could take
  // from the clock.
  const std::string future = std::to_string(std::time(nullptr) + 86'400 * 400);
  ASSERT_EQ(build(release(), {}, {{"SOURCE_DATE_EPOCH", future}}).status, 0);
  const auto first = SignedFeed::validity(SignedFeed::split(feed(release())).content).serial;
  EXPECT_EQ(std::to_string(first), future);
  // A later build into the folder signed at an earlier time still goes past the serial there.
  auto next = runTool(releaseTool, TalvoTest::buildArguments(app, identity(), release(), "2.15.0"),
                      environment());
  ASSERT_EQ(next.status, 0) << next.error;
  // The clock's time is lower than the serial already there, so the new one is the old plus one.
  // Version 2.15.0 is used because a build refuses a version that the folder already holds.
  EXPECT_EQ(SignedFeed::validity(SignedFeed::split(feed(release())).content).serial, first + 1);
}

TEST_F(FeedSigning, AFeedThatWouldExpireWithinADayIsRefusedNamingTheWayOut) {
  const std::string twoDaysAgo = std::to_string(std::time(nullptr) - 2 * 86'400);
  // Signed two days ago, a feed for one day has been expired for a day and a feed for two days
  // expires right now.
  for (const auto& days : {"1", "2"}) {
    SCOPED_TRACE(days);
    auto refused = build(release(), {"--feed-days", days}, {{"SOURCE_DATE_EPOCH", twoDaysAgo}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(TalvoTest::isOneLine(refused.error)) << refused.error;
    EXPECT_TRUE(contains(refused.error, "--feed-days")) << refused.error;
    EXPECT_TRUE(contains(refused.error, "refresh")) << refused.error;
    // The refusal must come before the output folder is created.
    EXPECT_FALSE(fs::exists(release())) << "a refused build wrote something";
  }
  // Four days from a signing two days ago leave two days, which is more than the one required.
  EXPECT_EQ(build(release(), {"--feed-days", "4"}, {{"SOURCE_DATE_EPOCH", twoDaysAgo}}).status, 0);
  // These values are wrong in themselves and count as bad usage, status 2, whereas the refusals
  // above depend on the time and give status 1. 3651 is one more than the longest period another
  // test uses with success.
  for (const auto& days : {"0", "-1", "3651", "ten", "1.5"}) {
    auto refused = build(directory / "usage", {"--feed-days", days});
    EXPECT_EQ(refused.status, 2) << days;
    EXPECT_TRUE(TalvoTest::isOneLine(refused.error)) << refused.error;
  }
}

TEST_F(FeedSigning, RefreshSignsAnewAndKeepsEveryOtherByte) {
  ASSERT_EQ(build(release()).status, 0);
  const std::string before = feed(release());
  // Holds everything beside the feed, block maps included, for a comparison by bytes after the
  // refresh.
  std::map<std::string, std::string> images;
  for (const auto& entry : fs::directory_iterator(release())) {
    if (entry.path().filename() != feedName) {
      images[entry.path().filename()] = TalvoTest::readFile(entry.path());
    }
  }
  const auto old = SignedFeed::validity(SignedFeed::split(before).content);

  auto refreshed = refresh(release(), {"--feed-days", "9"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.error;
  // Read after the refresh, so the time the tool signed at can't be later than this.
  const std::time_t now = std::time(nullptr);
  const std::string after = feed(release());
  const auto renewed = SignedFeed::validity(SignedFeed::split(after).content);
  // The serial is the larger of the current time and the old serial plus one. If build and refresh
  // fall into the same second, say 1000, the result is 1001. The five seconds allow for a slow
  // run.
  EXPECT_GE(renewed.serial, std::max<std::int64_t>(old.serial + 1, now - 5));
  EXPECT_LE(renewed.serial, std::max<std::int64_t>(old.serial + 1, now));
  // EXPECT_NEAR compares doubles, and the expiry is brought from milliseconds to seconds first.
  // Nine days are counted from the refresh, not from the build.
  EXPECT_NEAR(static_cast<double>(renewed.expiresMilliseconds / 1000),
              static_cast<double>(now + 9 * 86'400), 5.0);
  // What comes before the two keys, release date included, must be byte for byte the same.
  EXPECT_EQ(withoutKeys(unsignedPart(after)), withoutKeys(unsignedPart(before)));
  for (const auto& [name, bytes] : images) {
    EXPECT_EQ(TalvoTest::readFile(release() / name), bytes) << name;
  }
  auto verified = verify(release());
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_TRUE(contains(verified.output,
                       "PASS latest-mac.yml: feedSerial " + std::to_string(renewed.serial) + "\n"))
      << verified.output;

  // A feed whose signature does not verify is never signed anew: that would bless the host's
  // change; nor is an unsigned one.
  std::string tampered = after;
  // The searched text is 15 characters long and so is its replacement, so nothing else in the feed
  // moves.
  tampered.replace(tampered.find("version: 2.14.0"), 15, "version: 2.14.1");
  for (const auto& [name, text] : std::map<std::string, std::string>{
           {"tampered", tampered}, {"unsigned", withoutKeys(unsignedPart(after))}}) {
    SCOPED_TRACE(name);
    const fs::path folder = variant(name, text);
    auto refused = refresh(folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(TalvoTest::isOneLine(refused.error)) << refused.error;
    // A refused refresh must leave the feed as it found it.
    EXPECT_EQ(feed(folder), text);
  }
  EXPECT_EQ(refresh(directory / "nowhere").status, 1);
  // Leaving out `--identity` is bad usage and gives 2; the missing folder above is a failure of
  // the work and gives 1.
  EXPECT_EQ(runTool(releaseTool, {"refresh", release().string()}, environment()).status, 2);
}

TEST_F(FeedSigning, VerifyNamesTheFailingCheckOfEachRefusedFeed) {
  ASSERT_EQ(build(release()).status, 0);
  const std::string good = feed(release());
  const std::string content = unsignedPart(good);
  const std::string plain = withoutKeys(content);
  // Two foreign publishers: one with another team name, and one that claims the right team but has
  // a root of its own.
  TalvoTest::makePublisher(directory / "other-team", "OTHERTEAM1");
  TalvoTest::makePublisher(directory / "untrusted", team);
  // Another team under roots the host trusts as well.
  anchors = directory / "anchors.pem";
  // PEM certificates can simply be joined in one file. With both roots trusted, the other team's
  // chain verifies and its feed can fail on the team alone; the root of `untrusted` is left out on
  // purpose.
  TalvoTest::writeFile(anchors, TalvoTest::readFile(identity() / "root.pem") +
                                    TalvoTest::readFile(directory / "other-team" / "root.pem"));

  auto passed = verify(release());
  EXPECT_EQ(passed.status, 0) << passed.output;
  const auto validity = SignedFeed::validity(SignedFeed::split(good).content);
  const std::string expires = SignedFeed::formatTime(validity.expiresMilliseconds);
  // Signed a moment ago for 30 days: 29 whole days and some hours are left, or 30 within the
  // second of signing.
  EXPECT_TRUE(contains(passed.output,
                       "PASS latest-mac.yml: the feed expires in 29 days (" + expires + ")\n") ||
              contains(passed.output,
                       "PASS latest-mac.yml: the feed expires in 30 days (" + expires + ")\n"))
      << passed.output;
  for (const std::string& line :
       {"PASS latest-mac.yml: the feed's signature verifies (team " + team + ")",
        "PASS latest-mac.yml: feedSerial " + std::to_string(validity.serial),
        std::string("PASS latest-mac.yml: the release is not older than minimumReleaseVersion "
                    "2.0.0")}) {
    EXPECT_TRUE(contains(passed.output, line + "\n")) << line << "\n" << passed.output;
  }

  // The release date, which the reader does not use: only the signature can tell.
  std::string tampered = good;
  // `releaseDate: '` takes up 14 characters, so offset 14 is the first digit of the year: 2025,
  // for example, becomes 3025. The date stays well formed.
  tampered[tampered.find("releaseDate: '2") + 14] = '3';
  const std::string expiredOn = TalvoTest::timeFromNow(-3600);
  struct Case {
    const char* name;
    std::string feed;
    std::string line;  // the start of the one failing line
  };
  // The doubled case appends the text after `content`, which is the signature line, a second time.
  // The expired case keeps the serial and is signed with the right identity, so its signature
  // passes and just the date fails.
  const std::vector<Case> cases = {
      {"unsigned", content,
       "FAIL latest-mac.yml: the feed's signature verifies (team ABCDE12345): Feed signature "
       "missing"},
      {"tampered", tampered,
       "FAIL latest-mac.yml: the feed's signature verifies (team ABCDE12345): Feed signature "
       "invalid"},
      {"signature line doubled", good + good.substr(content.size()),
       "FAIL latest-mac.yml: the feed's signature verifies (team ABCDE12345): Feed signature "
       "invalid"},
      {"another team", TalvoTest::signWithOpenSSL(content, directory / "other-team"),
       "FAIL latest-mac.yml: the feed's signature verifies (team ABCDE12345): Feed signature "
       "from another team"},
      {"outside the roots", TalvoTest::signWithOpenSSL(content, directory / "untrusted"),
       "FAIL latest-mac.yml: the feed's signature verifies (team ABCDE12345): Feed signature "
       "invalid"},
      {"expired",
       TalvoTest::signWithOpenSSL(TalvoTest::withValidity(plain, validity.serial, expiredOn),
                                  identity()),
       "FAIL latest-mac.yml: the feed expired on " + expiredOn},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = verify(variant(test.name, test.feed));
    EXPECT_EQ(result.status, 1);
    auto failed = failures(result.output);
    // Exactly one failing line is allowed, so verify must not report further failures that merely
    // follow from the first.
    ASSERT_EQ(failed.size(), 1U) << result.output;
    EXPECT_TRUE(failed.front().starts_with(test.line)) << failed.front() << "\n" << result.output;
  }

  // A release below the configuration's floor.
  std::string raised = TalvoTest::readFile(config());
  // Replaces the 7 characters of the quoted version. The release isn't touched: 2.14.0 passes the
  // floor 2.0.0 and fails 3.0.0.
  raised.replace(raised.find("\"2.0.0\""), 7, "\"3.0.0\"");
  TalvoTest::createFile(directory / "raised.json", raised);
  auto below = verify(release(), directory / "raised.json");
  EXPECT_EQ(below.status, 1);
  EXPECT_EQ(failures(below.output),
            std::vector<std::string>{
                "FAIL latest-mac.yml: the release is not older than minimumReleaseVersion 3.0.0: "
                "release 2.14.0 is older (the installer would say \"Manifest release older than "
                "the minimum release version\")"})
      << below.output;
}

}  // namespace
