// The stored feeds: the release feed as the publisher's tool writes it, and a corpus of broken
// feeds, each named for what is wrong with it, with the message the reader must refuse it with.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "FeedTestSupport.hpp"

namespace {

using namespace FeedTest;

TEST(FeedCorpus, ReadsTheReleaseFeedIntoOneArtifactPerDiskImage) {
  // The zip archive passes the address checks but is not a disk image; the block-map size and
  // the top-level path, digest and date are not needed.
  EXPECT_EQ(InstallerCore::readUpdateFeed(workedExample(), config()), workedExampleManifest());
}

TEST(FeedCorpus, ArtifactsFollowTheFeedsOrder) {
  const std::string feed = std::string("version: 2.14.0\nfiles:\n") +
                           "  - url: Talvo-2.14.0.dmg\n    sha512: " + std::string(base64B) +
                           "\n    size: 152044032\n" + "  - url: Talvo-2.14.0-arm64.dmg\n" +
                           "    sha512: " + std::string(base64A) + "\n    size: 148213376\n";
  EXPECT_EQ(InstallerCore::readUpdateFeed(feed, config()),
            (Manifest{{x64Artifact(), arm64Artifact()}}));
}

// Every file of the corpus, with what reading it must end in. Faults are listed in the order
// in which the reader meets them.
const std::map<std::string, std::string>& corpus() {
  static const std::map<std::string, std::string> expected = {
      // Reading the lines: the first offending line decides.
      {"duplicate-version.yml", "Duplicate feed field"},
      {"duplicate-empty-version.yml", "Duplicate feed field"},
      {"duplicate-sha512.yml", "Duplicate feed field"},
      {"duplicate-size-before-its-value-is-read.yml", "Duplicate feed field"},
      {"second-files-line.yml", "Invalid files list"},
      {"inline-files-list.yml", "Invalid files list"},
      {"field-before-url.yml", "Invalid files list"},
      {"item-starts-with-sha512.yml", "Unsupported files list"},
      {"url-indented-four.yml", "Unsupported files list"},
      {"field-indented-six.yml", "Unsupported files list"},
      {"extra-item-key.yml", "Unsupported files list"},
      {"block-map-size-not-decimal.yml", "Unsupported files list"},
      {"block-map-size-with-comment.yml", "Unsupported files list"},
      {"fault-in-files-list-after-bad-entry.yml", "Unsupported files list"},
      {"unterminated-single-quote.yml", "Invalid YAML scalar"},
      {"lone-single-quote-version.yml", "Invalid YAML scalar"},
      {"alias-url.yml", "Unsupported YAML scalar"},
      {"tagged-version.yml", "Unsupported YAML scalar"},
      {"block-scalar-digest.yml", "Unsupported YAML scalar"},
      {"unterminated-double-quote.yml", std::string(jsonReaderError)},
      {"bad-escape-in-double-quotes.yml", std::string(jsonReaderError)},
      // The release version.
      {"empty.yml", "Missing release version"},
      {"no-version.yml", "Missing release version"},
      {"indented-version.yml", "Missing release version"},
      {"tab-indented-version.yml", "Missing release version"},
      {"empty-version.yml", "Invalid version"},
      {"version-with-comment.yml", "Invalid version"},
      {"prerelease-version.yml", "Invalid version"},
      // The entries: the first offending entry decides, its checks in order.
      {"untrusted-host.yml", "Untrusted download URL"},
      {"subdomain-of-allowed-host.yml", "Untrusted download URL"},
      {"plain-http-url.yml", "Untrusted download URL"},
      {"protocol-relative-foreign-host.yml", "Untrusted download URL"},
      {"url-with-fragment.yml", "Untrusted download URL"},
      {"url-with-user.yml", "Untrusted download URL"},
      {"url-with-other-port.yml", "Untrusted download URL"},
      {"skipped-zip-on-untrusted-host.yml", "Untrusted download URL"},
      {"unparsable-url.yml", "Invalid download URL"},
      {"version-mismatch.yml", "Artifact version mismatch"},
      {"universal-name.yml", "Artifact version mismatch"},
      {"lowercase-name.yml", "Artifact version mismatch"},
      {"dot-matched-as-any-character.yml", "Artifact version mismatch"},
      {"mismatch-before-untrusted-entry.yml", "Artifact version mismatch"},
      {"duplicate-target.yml", "Duplicate release target"},
      {"hex-digest.yml", "Invalid artifact size or hash"},
      {"missing-digest.yml", "Invalid artifact size or hash"},
      {"sha384-digest.yml", "Invalid artifact size or hash"},
      {"non-canonical-digest.yml", "Invalid artifact size or hash"},
      {"unpadded-digest.yml", "Invalid artifact size or hash"},
      {"url-safe-base64-digest.yml", "Invalid artifact size or hash"},
      {"missing-size.yml", "Invalid artifact size or hash"},
      {"digest-after-files-list-closed.yml", "Invalid artifact size or hash"},
      {"version-only.yml", "No compatible release artifacts"},
      {"no-files-list.yml", "No compatible release artifacts"},
      {"empty-files-list.yml", "No compatible release artifacts"},
      {"only-zip.yml", "No compatible release artifacts"},
      {"upper-case-extension.yml", "No compatible release artifacts"},
  };
  return expected;
}

TEST(FeedCorpus, EachBrokenFeedIsRefusedWithItsMessage) {
  for (const auto& [file, message] : corpus()) {
    SCOPED_TRACE(file);
    EXPECT_EQ(outcome(fixture(std::filesystem::path("malformed") / file)), message);
  }
}

TEST(FeedCorpus, EveryStoredBrokenFeedHasAnExpectedMessage) {
  // A feed added to the folder but not to the table would otherwise never be read.
  const auto folder = std::filesystem::path(TALVO_FIXTURES_DIR) / "feeds" / "malformed";
  for (const auto& file : std::filesystem::directory_iterator(folder)) {
    EXPECT_TRUE(corpus().contains(file.path().filename().string())) << file.path();
  }
}

}  // namespace
