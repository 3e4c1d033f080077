// The signed feed: where the signature line is, what the signed content states about itself, and
// the checks an installer built with "signedFeed" makes before the reader sees the feed. The
// signatures are real: publishers made by the test, feeds signed with the openssl command line.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FeedTestSupport.hpp"
#include "InstallerCore/DownloadCache.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "Platform/System.hpp"
#include "support/HostileFiles.hpp"
#include "support/SignedFeeds.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace fs = std::filesystem;
namespace SignedFeed = InstallerCore::SignedFeed;
using InstallerCore::InstallerError;
using TalvoTest::TemporaryDirectory;

// The message a call throws as InstallerError, or "" when it returns.
std::string refusal(const std::function<void()>& call) {
  // Catches InstallerError alone: an exception of another type escapes and fails the test instead
  // of passing for a refusal.
  try {
    call();
  } catch (const InstallerError& error) {
    return error.message();
  }
  return "";
}

// Expected when no line begins with the signature marker; once one does, a fault in its form, its
// place or its number gives the other message.
const std::string missing = "Feed signature missing";
const std::string invalid = "Feed signature invalid";

// --- The signature line ---

struct SplitCase {
  const char* name;
  std::string feed;
  std::string refused;  // "" when the split succeeds
};

TEST(SignedFeedSplit, FindsExactlyOneLastSignatureLine) {
  const std::string body = "version: 1.0.0\nfiles:\n";
  // The rows mark the border between the two messages: "#signature:" or an indented line is an
  // ordinary comment, hence missing, while "# signature:AAAA" carries the marker and is malformed.
  // The base64 must be canonical: AAE= decodes to the bytes 00 01, and AAF= would give the same
  // two bytes with a leftover bit set, so a second spelling of one signature is refused.
  const std::vector<SplitCase> cases = {
      {"the last line", body + "# signature: AAAA\n", ""},
      {"padding", body + "# signature: AAE=\n", ""},
      {"no signature line", body, missing},
      {"no space after the hash", body + "#signature: AAAA\n", missing},
      {"not at the start of a line", body + "x: 1 # signature: AAAA\n", missing},
      {"indented", body + "  # signature: AAAA\n", missing},
      {"no final line feed", body + "# signature: AAAA", invalid},
      {"a line after it", body + "# signature: AAAA\nversion: 2.0.0\n", invalid},
      {"a blank line after it", body + "# signature: AAAA\n\n", invalid},
      {"moved to the top", "# signature: AAAA\n" + body, invalid},
      {"doubled", body + "# signature: AAAA\n# signature: AAAA\n", invalid},
      {"a second one in the content", "# signature: BBBB\n" + body + "# signature: AAAA\n",
       invalid},
      {"carriage return before the line feed", body + "# signature: AAAA\r\n", invalid},
      {"no space before the base64", body + "# signature:AAAA\n", invalid},
      {"two spaces before the base64", body + "# signature:  AAAA\n", invalid},
      {"a space after the base64", body + "# signature: AAAA \n", invalid},
      {"base64 without its padding", body + "# signature: AAE\n", invalid},
      {"base64 with stray bits", body + "# signature: AAF=\n", invalid},
      {"base64 of another alphabet", body + "# signature: AA-_\n", invalid},
      {"empty signature", body + "# signature: \n", invalid},
      {"nothing signed", "# signature: AAAA\n", invalid},
      // The reader breaks lines at more than a line feed, and drops byte order marks anywhere:
      // each of these begins a line of its own for it.
      {"after a carriage return", "version: 1.0.0\r# signature: BBBB\n# signature: AAAA\n",
       invalid},
      {"after a form feed", "version: 1.0.0\f# signature: BBBB\n# signature: AAAA\n", invalid},
      {"after a vertical tab", "version: 1.0.0\v# signature: BBBB\n# signature: AAAA\n", invalid},
      {"after NEL", "version: 1.0.0\xC2\x85# signature: BBBB\n# signature: AAAA\n", invalid},
      {"after LINE SEPARATOR", "version: 1.0.0\xE2\x80\xA8# signature: BBBB\n# signature: AAAA\n",
       invalid},
      {"after PARAGRAPH SEPARATOR",
       "version: 1.0.0\xE2\x80\xA9# signature: BBBB\n# signature: AAAA\n", invalid},
      {"after a byte order mark", body + "\xEF\xBB\xBF# signature: BBBB\n# signature: AAAA\n",
       invalid},
      {"a byte order mark before the last one", body + "\xEF\xBB\xBF# signature: AAAA\n", invalid},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(refusal([&] { SignedFeed::split(test.feed); }), test.refused);
  }
  // The table shows only whether split() returns; this checks both halves. The content keeps its
  // final line feed, which is part of the signed bytes.
  const std::string feed = body + "# signature: AAE=\n";
  const auto parts = SignedFeed::split(feed);
  EXPECT_EQ(parts.content, body);
  // The length is given because the text starts with a zero byte; built from the bare literal it
  // would be empty.
  EXPECT_EQ(parts.signature, std::string("\x00\x01", 2));
}

TEST(SignedFeedSplit, AFeedLargerThanTheReaderTakesIsRefusedFirst) {
  // Overwriting the first three letters with "x: " keeps the line at 131,055 bytes. The line feed
  // and the signature line add 19, so the feed has 131,074. Its signature line is well formed,
  // which leaves the size as the reason for the refusal.
  std::string feed(131'073 - 18, 'a');
  feed = "x: " + feed.substr(3) + "\n# signature: AAAA\n";
  EXPECT_EQ(refusal([&] { SignedFeed::split(feed); }), "Manifest too large");
}

// --- What the signed content states ---

struct ValidityCase {
  const char* name;
  std::string content;
  std::optional<std::int64_t> serial;  // none: refused
};

TEST(SignedFeedValidity, ReadsOneSerialAndOneExpiry) {
  const std::string expires = "feedExpires: '2027-02-03T10:00:00.000Z'\n";
  const std::string serial = "feedSerial: 1799064000\n";
  // A serial is accepted in one spelling, the shortest decimal form of a signed 64-bit number. At
  // the upper limit 9223372036854775807 is read and the number after it is refused, not wrapped or
  // clamped.
  const std::vector<ValidityCase> cases = {
      {"as written", "version: 1.0.0\n" + serial + expires, 1799064000},
      {"in either order", expires + serial, 1799064000},
      {"zero", "feedSerial: 0\n" + expires, 0},
      {"negative", "feedSerial: -5\n" + expires, -5},
      {"the largest", "feedSerial: 9223372036854775807\n" + expires, INT64_MAX},
      {"the smallest", "feedSerial: -9223372036854775808\n" + expires, INT64_MIN},
      {"a comment between", serial + "# a comment\n" + expires, 1799064000},
      {"no serial", expires, std::nullopt},
      {"no expiry", serial, std::nullopt},
      {"two serials", serial + serial + expires, std::nullopt},
      {"two expiries", serial + expires + expires, std::nullopt},
      // Another YAML reader takes each of these as another number, or as text.
      {"leading zero", "feedSerial: 0123\n" + expires, std::nullopt},
      {"plus sign", "feedSerial: +5\n" + expires, std::nullopt},
      {"minus zero", "feedSerial: -0\n" + expires, std::nullopt},
      {"underscores", "feedSerial: 1_000\n" + expires, std::nullopt},
      {"hexadecimal", "feedSerial: 0x10\n" + expires, std::nullopt},
      {"quoted", "feedSerial: '5'\n" + expires, std::nullopt},
      {"a trailing comment", "feedSerial: 5 # five\n" + expires, std::nullopt},
      {"too large", "feedSerial: 9223372036854775808\n" + expires, std::nullopt},
      {"empty", "feedSerial:\n" + expires, std::nullopt},
      {"expiry unquoted", serial + "feedExpires: 2027-02-03T10:00:00.000Z\n", std::nullopt},
      {"expiry double-quoted", serial + "feedExpires: \"2027-02-03T10:00:00.000Z\"\n",
       std::nullopt},
      {"expiry not a date", serial + "feedExpires: 'tomorrow'\n", std::nullopt},
      // Indented, the keys belong to something else; a tab is not indentation but part of the key.
      {"indented keys", "x:\n  " + serial + "  " + expires, std::nullopt},
      {"a tab in the key", "\tfeedSerial: 5\n" + expires, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.serial) {
      const auto validity = SignedFeed::validity(test.content);
      EXPECT_EQ(validity.serial, *test.serial);
      // Every accepted row carries the same expiry: 2027-02-03T10:00 UTC is 1,801,648,800 seconds
      // after the start of 1970, here in milliseconds.
      EXPECT_EQ(validity.expiresMilliseconds, 1'801'648'800'000);
    } else {
      EXPECT_EQ(refusal([&] { SignedFeed::validity(test.content); }), invalid);
    }
  }
}

TEST(SignedFeedValidity, TimesAreRealCalendarInstants) {
  // The form is fixed to the character: four-digit year, T, three decimals, capital Z, ASCII
  // digits. Dates follow the Gregorian leap rule: 2000 divides by 400 and has a 29 February, 1900
  // divides by 100 but not by 400 and has none. Times before 1970 are refused, so an accepted one
  // is not negative.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1970-01-01T00:00:00.000Z", 0},
      {"2027-02-03T10:00:00.000Z", 1'801'648'800'000},
      {"2024-02-29T23:59:59.999Z", 1'709'251'199'999},
      {"2000-02-29T00:00:00.000Z", 951'782'400'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
      {"2023-02-29T00:00:00.000Z", std::nullopt},
      {"1900-02-29T00:00:00.000Z", std::nullopt},
      {"2027-04-31T00:00:00.000Z", std::nullopt},
      {"2027-13-01T00:00:00.000Z", std::nullopt},
      {"2027-00-01T00:00:00.000Z", std::nullopt},
      {"2027-01-00T00:00:00.000Z", std::nullopt},
      {"2027-01-01T24:00:00.000Z", std::nullopt},
      {"2027-01-01T00:60:00.000Z", std::nullopt},
      {"2027-01-01T00:00:60.000Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2027-01-01T00:00:00Z", std::nullopt},
      {"2027-01-01T00:00:00.000+00:00", std::nullopt},
      {"2027-01-01 00:00:00.000Z", std::nullopt},
      {"2027-01-01T00:00:00.000z", std::nullopt},
      {"+027-01-01T00:00:00.000Z", std::nullopt},
      {"2027-01-01T00:00:00.00\xD9\xA1Z", std::nullopt},
  };
  for (const auto& [text, milliseconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SignedFeed::parseTime(text), milliseconds);
    if (milliseconds) {
      // An accepted text has to come back unchanged, leading zeros and milliseconds included.
      EXPECT_EQ(SignedFeed::formatTime(*milliseconds), text);
    }
  }
}

// --- The checks, with real signatures ---

// Publishers made once for the suite: the configured team and another one under roots the host
// trusts, and the configured team again under a root it does not.
class SignedFeedChecks : public testing::Test {
 protected:
  // GoogleTest runs this before the first test of the suite is constructed, so the constructor can
  // rely on publishers_.
  static void SetUpTestSuite() {
    publishers_ = new TemporaryDirectory("talvo-feed-publishers");
    TalvoTest::makePublisher(*publishers_ / "ours", FeedTest::config().macTeamID);
    TalvoTest::makePublisher(*publishers_ / "theirs", "OTHERTEAM1");
    TalvoTest::makePublisher(*publishers_ / "untrusted", FeedTest::config().macTeamID);
    // The roots of "ours" and "theirs" go in, that of "untrusted" stays out. So "theirs" has a
    // trusted root and fails on its team, while "untrusted" has the right team and fails on its
    // root: each isolates one check.
    TalvoTest::writeFile(*publishers_ / "anchors.pem",
                         TalvoTest::readFile(*publishers_ / "ours" / "root.pem") +
                             TalvoTest::readFile(*publishers_ / "theirs" / "root.pem"));
  }
  static void TearDownTestSuite() {
    delete publishers_;
    publishers_ = nullptr;
  }

  static fs::path publisher(const std::string& name) { return *publishers_ / name; }

  // Each test gets a new fixture and so an empty cache of its own, in which no serial is accepted
  // yet. Tests that need the setting off change config themselves.
  SignedFeedChecks() {
    system.codeSigningAnchors = *publishers_ / "anchors.pem";
    fs::create_directories(cache());
    config.signedFeed = true;
  }

  fs::path cache() const { return scratch / "cache"; }

  // The worked example with a serial and an expiry, unsigned.
  static std::string content(std::int64_t serial = 1000,
                             const std::string& expires = TalvoTest::timeFromNow(86'400)) {
    // The default expiry is worked out anew at each call, so two calls of content() can differ in
    // their bytes, though not in their length. Keep one result where the bytes must match.
    return TalvoTest::withValidity(FeedTest::workedExample(), serial, expires);
  }
  static std::string signedBy(const std::string& name, const std::string& text = content()) {
    return TalvoTest::signWithOpenSSL(text, publisher(name));
  }

  InstallerCore::Manifest read(
      const std::string& feed,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const {
    // The clock is passed in so that a test can stand at a chosen instant, such as the expiry
    // itself.
    return SignedFeed::readReleaseFeed(feed, config, system, cache(), now);
  }
  std::string refusalOf(const std::string& feed) const {
    return refusal([&] { read(feed); });
  }
  std::optional<std::int64_t> accepted() const {
    return SignedFeed::acceptedSerial(cache(), config.channelURL);
  }

  TemporaryDirectory scratch{"talvo-signed-feed"};
  InstallerCore::Config config = FeedTest::config();
  Platform::System system;

 private:
  static TemporaryDirectory* publishers_;
};

TemporaryDirectory* SignedFeedChecks::publishers_ = nullptr;

TEST_F(SignedFeedChecks, AFeedSignedByThePublisherIsReadAsItsContentAndItsSerialKept) {
  const auto manifest = read(signedBy("ours", content(1799064000)));
  // The serial, the expiry and the signature line leave no trace in the manifest: it equals that
  // of the plain feed read directly.
  EXPECT_EQ(manifest, InstallerCore::readUpdateFeed(FeedTest::workedExample(), config));
  EXPECT_EQ(accepted(), 1799064000);
  struct stat info {};
  ASSERT_EQ(::lstat((cache() / SignedFeed::acceptedSerialsName).c_str(), &info), 0);
  // The mask drops the file type that lstat() reports and keeps the permission and special bits,
  // so the record must be readable and writable by its owner and nobody else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

struct Refused {
  const char* name;
  std::function<std::string()> feed;
  std::string message;
};

TEST_F(SignedFeedChecks, EachForgeryIsRefusedWithItsOwnMessageAndNothingAccepted) {
  const std::string good = signedBy("ours");
  // The content's length marks where the signature line starts. The content made here may have a
  // later expiry than the signed one, but the time text has a fixed width, so the offset holds.
  const std::string signatureLine = good.substr(content().size());
  const std::vector<Refused> cases = {
      {"unsigned", [] { return content(); }, missing},
      {"signed by another team", [] { return signedBy("theirs"); },
       "Feed signature from another team"},
      {"signed up to a root the host does not trust", [] { return signedBy("untrusted"); },
       invalid},
      {"the signature line moved to the top", [&] { return signatureLine + content(); }, invalid},
      {"the signature line doubled", [&] { return good + signatureLine; }, invalid},
      {"another feed's signature", [&] { return content(1001) + signatureLine; }, invalid},
      {"a line added after the signature", [&] { return good + "version: 9.0.0\n"; }, invalid},
      {"expired", [] { return signedBy("ours", content(1000, TalvoTest::timeFromNow(-1))); },
       "Feed signature expired"},
      {"signed without an expiry",
       [] { return signedBy("ours", FeedTest::workedExample() + "feedSerial: 5\n"); }, invalid},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(refusalOf(test.feed()), test.message);
    // The rows share one cache, so a serial recorded by a refused feed would show here and in the
    // rows after it.
    EXPECT_EQ(accepted(), std::nullopt);
  }
}

TEST_F(SignedFeedChecks, AChangeOfAnyByteOfTheSignedContentIsRefused) {
  const std::string good = signedBy("ours");
  const std::size_t signedBytes = content().size();
  for (std::size_t i = 0; i < signedBytes; ++i) {
    std::string tampered = good;
    // Flipping one bit is sure to change the byte: 'a' becomes 'A', and a line feed (0x0A) becomes
    // '*' (0x2A). At the last byte of the content that joins the signature line to the line before
    // it, so it no longer starts a line.
    tampered[i] = static_cast<char>(tampered[i] ^ 0x20);
    // The last line feed changed leaves no signature line at all.
    ASSERT_EQ(refusalOf(tampered), i + 1 == signedBytes ? missing : invalid)
        << "byte " << i << " of " << signedBytes;
  }
  EXPECT_EQ(accepted(), std::nullopt);
}

TEST_F(SignedFeedChecks, TheFeedMustExpireAfterTheClock) {
  const std::string expires = "2027-02-03T10:00:00.000Z";
  const std::string feed = signedBy("ours", content(1000, expires));
  // system_clock counts from the start of 1970 in UTC, as parseTime() does, so the parsed
  // milliseconds convert directly.
  const auto at = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(*SignedFeed::parseTime(expires)));
  // The expiry instant itself is already too late; one millisecond earlier, tried last, is still
  // accepted.
  EXPECT_EQ(refusal([&] { read(feed, at); }), "Feed signature expired");
  EXPECT_EQ(refusal([&] { read(feed, at + std::chrono::hours(24 * 365)); }),
            "Feed signature expired");
  EXPECT_EQ(refusal([&] { read(feed, at - std::chrono::milliseconds(1)); }), "");
}

TEST_F(SignedFeedChecks, ASerialNeverGoesBackForTheChannel) {
  // An ASSERT, because the steps below build on 200 being recorded: 199 is lower and refused
  // without touching the record, 200 is equal and accepted again, 201 raises it.
  ASSERT_EQ(refusalOf(signedBy("ours", content(200))), "");
  EXPECT_EQ(refusalOf(signedBy("ours", content(199))),
            "Feed signature older than one already accepted");
  EXPECT_EQ(accepted(), 200);
  EXPECT_EQ(refusalOf(signedBy("ours", content(200))), "") << "the same feed again";
  EXPECT_EQ(refusalOf(signedBy("ours", content(201))), "");
  EXPECT_EQ(accepted(), 201);

  // Another channel has a serial of its own, and keeps it when this one moves on.
  InstallerCore::Config beta = config;
  beta.channelURL = "https://downloads.talvo.example/desktop/mac/beta/latest-mac.yml";
  // 50 is far below the 201 of the first channel and still accepted, because serials are kept by
  // channel address.
  EXPECT_NO_THROW(SignedFeed::readReleaseFeed(signedBy("ours", content(50)), beta, system, cache(),
                                              std::chrono::system_clock::now()));
  EXPECT_EQ(refusalOf(signedBy("ours", content(202))), "");
  // Accepting 202 updated the record the two channels share; the entry of the other one must
  // survive that.
  EXPECT_EQ(SignedFeed::acceptedSerial(cache(), beta.channelURL), 50);
  EXPECT_EQ(accepted(), 202);
}

TEST_F(SignedFeedChecks, AReleaseBelowTheFloorIsRefusedAndItsSerialNotAccepted) {
  const std::string feed = signedBy("ours", content(300));
  config.minimumReleaseVersion = "2.14.1";
  // The feed releases 2.14.0. Its signature and expiry are good, so a serial recorded before the
  // version check would show up in the next line.
  EXPECT_EQ(refusalOf(feed), "Manifest release older than the minimum release version");
  EXPECT_EQ(accepted(), std::nullopt);
  // The floor is inclusive: a release equal to it passes.
  config.minimumReleaseVersion = "2.14.0";
  EXPECT_EQ(refusalOf(feed), "");
  EXPECT_EQ(accepted(), 300);

  // The floor holds without signed feeds too.
  config.signedFeed = false;
  // Versions compare by number: as text "10.0.0" would sort below "2.14.0" and the feed would
  // pass.
  config.minimumReleaseVersion = "10.0.0";
  EXPECT_EQ(refusalOf(FeedTest::workedExample()),
            "Manifest release older than the minimum release version");
}

TEST_F(SignedFeedChecks, WithoutTheSettingEveryOneOfThoseFeedsReadsAsBefore) {
  config.signedFeed = false;
  const auto plain = InstallerCore::readUpdateFeed(FeedTest::workedExample(), config);
  // The release date is the publisher's note, which the reader does not use.
  std::string tampered = signedBy("ours");
  // The search text has 14 characters before the year, so offset 16 is the year's third digit and
  // 2026 becomes 2076. The edit falls inside the signed content, so the signature no longer
  // matches it.
  tampered[tampered.find("releaseDate: '2026") + 16] = '7';
  for (const std::string& feed :
       {signedBy("ours"), content(), signedBy("theirs"), signedBy("untrusted"),
        signedBy("ours", content(1, TalvoTest::timeFromNow(-86'400))), tampered}) {
    EXPECT_EQ(read(feed).artifacts.size(), plain.artifacts.size());
  }
  EXPECT_EQ(read(signedBy("ours")), plain);
  // With the setting off no serial is recorded either, although most of these feeds state one.
  EXPECT_FALSE(fs::exists(cache() / SignedFeed::acceptedSerialsName));
}

// The record is what keeps a replayed feed out: tidying the downloads never takes it, however old.
TEST_F(SignedFeedChecks, TheRecordOutlivesCacheMaintenance) {
  ASSERT_EQ(refusalOf(signedBy("ours", content(500))), "");
  const fs::path record = cache() / SignedFeed::acceptedSerialsName;
  // Backdated after the feed is accepted, since accepting it writes the file and would renew its
  // time.
  fs::last_write_time(record, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  InstallerCore::cleanExpiredDownloads(cache());
  InstallerCore::DownloadCache::removeDownloadedPackages(cache());
  EXPECT_EQ(accepted(), 500);
}

TEST_F(SignedFeedChecks, ARecordThatCannotBeReadCountsAsNoneAndIsReplaced) {
  const fs::path record = cache() / SignedFeed::acceptedSerialsName;
  // Where a row holds a serial for this channel it is 900 or more, above the 10 read below: a
  // record honoured by mistake would have that feed refused as older.
  const std::vector<std::pair<std::string, std::function<void()>>> records = {
      {"not JSON", [&] { TalvoTest::writeFile(record, "{\"https://x\": 1"); }},
      {"not an object", [&] { TalvoTest::writeFile(record, "[1, 2]"); }},
      {"a serial that is text",
       [&] { TalvoTest::writeFile(record, "{\"" + config.channelURL + "\": \"900\"}"); }},
      {"a serial beyond 64 bits",
       [&] {
         TalvoTest::writeFile(record, "{\"" + config.channelURL + "\": 9223372036854775808}");
       }},
      {"larger than a record",
       [&] {
         // The 900 is well formed here; the 70,000 bytes of padding are what rules the record out.
         TalvoTest::writeFile(record, "{\"" + config.channelURL + "\": 900, \"pad\": \"" +
                                          std::string(70'000, 'x') + "\"}");
       }},
      {"a link to a record",
       [&] {
         // The target is a valid record, so it is the link itself that makes this one count as
         // none.
         TalvoTest::writeFile(scratch / "elsewhere.json", "{\"" + config.channelURL + "\": 900}");
         fs::create_symlink(scratch / "elsewhere.json", record);
       }},
  };
  for (const auto& [name, plant] : records) {
    SCOPED_TRACE(name);
    // Clears what the round before left, whether a file, a directory or nothing. A link is removed
    // itself, not followed to its target.
    fs::remove_all(record);
    plant();
    EXPECT_EQ(accepted(), std::nullopt);
    EXPECT_EQ(refusalOf(signedBy("ours", content(10))), "");
    EXPECT_EQ(accepted(), 10);
    // The new record must stand in the link's place as a file of its own; the check after the loop
    // shows that the target still says 900.
    EXPECT_FALSE(fs::is_symlink(record));
  }
  EXPECT_EQ(TalvoTest::readFile(scratch / "elsewhere.json"), "{\"" + config.channelURL + "\": 900}")
      << "the link's target was written through";
  for (const auto& hostile : TalvoTest::hostileFiles()) {
    SCOPED_TRACE(hostile.name);
    fs::remove_all(record);
    hostile.plant(record);
    // The same three steps as above: the planted entry yields no serial, does not stop a good feed
    // from being read, and gives way to a record that can be read back.
    EXPECT_EQ(accepted(), std::nullopt);
    EXPECT_EQ(refusalOf(signedBy("ours", content(11))), "");
    EXPECT_EQ(accepted(), 11);
  }
}

}  // namespace
