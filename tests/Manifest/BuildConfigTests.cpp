/*
 * Checks the configuration document built into the program, the Base64 coding next to it and the
 * production configuration file. The embedded text is compared with its source file and decoded,
 * and eight threads ask for it at once to show that they share one document. The Base64 tests
 * cover round trips and refused input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Manifest.hpp"

namespace {

namespace BuildConfig = InstallerCore::BuildConfig;

// Binary mode keeps line endings as they are, which the byte comparison needs. A file that cannot
// be opened gives an empty string.
std::string contents(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(BuildConfig, EmbedsTheConfiguredDocumentByteForByte) {
  EXPECT_EQ(BuildConfig::json(), contents(TALVO_CONFIG_JSON_PATH));
  const auto config = InstallerCore::Config::decode(BuildConfig::json());
  EXPECT_FALSE(config.channelURL.empty());
  EXPECT_EQ(BuildConfig::installerIdentifier(), config.bundleID + ".installer");
}

// The threads are released together, so that they meet the first use (each test runs in a
// process of its own). A decode that is not guarded hands out more than one document, or a
// torn one; under ThreadSanitizer (the tsan preset) the race itself is reported.
TEST(BuildConfig, DecodesOnceUnderConcurrentFirstUse) {
  constexpr std::size_t count = 8;
  std::vector<const std::string*> seen(count);
  // Hides the function contents() within this test. Both vectors have their full size before the
  // threads start, so each thread writes only its own slot and no lock is needed.
  std::vector<std::string> contents(count);
  std::latch start(count);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    // The index is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &BuildConfig::json();
      contents[i] = *seen[i];
    });
  }
  // Joining makes the threads' writes visible here, so the slots may be read only afterwards.
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(seen[i], seen.front()) << "one document for every caller";
    EXPECT_EQ(contents[i], contents.front());
  }
  EXPECT_NO_THROW(InstallerCore::Config::decode(contents.front())) << "a whole document";
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    // Since 7 is odd, i * 7 modulo 256 takes each byte value once in 256 steps, so 300 steps cover
    // them all, zero included.
    bytes.push_back(static_cast<char>(i * 7));
    const auto encoded = BuildConfig::encodeBase64(bytes);
    EXPECT_EQ(encoded.size() % 4, 0U);
    EXPECT_EQ(BuildConfig::decodeBase64(encoded), bytes);
  }
  EXPECT_EQ(BuildConfig::encodeBase64("f"), "Zg==");
  EXPECT_EQ(BuildConfig::encodeBase64("fo"), "Zm8=");
  EXPECT_EQ(BuildConfig::encodeBase64("foo"), "Zm9v");
  EXPECT_EQ(BuildConfig::decodeBase64(""), "");
}

// Covers missing, surplus and misplaced padding, whitespace, and the "-" and "_" of the URL-safe
// alphabet.
TEST(Base64, RefusesEverythingButTheStrictStandardForm) {
  for (const char* text : {"Zg", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm 9v",
                           "Zm9-", "Zm9_", "Zm=v", "Zg=A", "Zm9v=", "\xc3\xa9xyz"}) {
    EXPECT_FALSE(BuildConfig::decodeBase64(text).has_value()) << text;
  }
}

TEST(BuildConfig, ProductionDocumentHasTheFormsOfTheProduct) {
  const auto config =
      InstallerCore::Config::decode(contents(TALVO_SOURCE_DIR "/Resources/config/production.json"));
  EXPECT_EQ(InstallerCore::compareVersion(config.installerVersion, "1.0.0"), 0);
  // Stops here on another count, because the hosts are indexed below: the first serves the feed,
  // the second the offline download.
  ASSERT_EQ(config.allowedHosts.size(), 2U);
  for (const auto& host : config.allowedHosts) {
    EXPECT_TRUE(host.ends_with(".example")) << host;  // reserved names: never a real host
  }
  const auto feed = config.url(config.channelURL);
  EXPECT_EQ(feed.path(), "/desktop/mac/latest-mac.yml");
  EXPECT_EQ(feed.host(), config.allowedHosts[0]);
  EXPECT_EQ(config.url(config.offlineURL).host(), config.allowedHosts[1]);
  ASSERT_EQ(config.macTeamID.size(), 10U);
  for (char c : config.macTeamID) {
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  ASSERT_EQ(config.windowsSignerSHA256.size(), 1U);
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits, here in lower case only.
  ASSERT_EQ(config.windowsSignerSHA256[0].size(), 64U);
  for (char c : config.windowsSignerSHA256[0]) {
    EXPECT_TRUE((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'));
  }
}

}  // namespace
