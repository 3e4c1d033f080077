// Which message a feed with more than one fault is refused with: within the lines the first
// offending line, and a line's own checks before its value is read; after the lines, the release
// version before any entry, and within an entry its checks in their fixed order. Also the plain
// block-map size line, the one indented line the reader accepts without using it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FeedTestSupport.hpp"

namespace {

using namespace FeedTest;

struct Fault {
  const char* name;
  std::string feed;
  std::string message;
  Config configuration = config();
};

const std::string digest = std::string(base64A);

std::string entry(const std::string& url, const std::string& fields) {
  return "  - url: " + url + "\n" + fields;
}

const std::string goodFields = "    sha512: " + digest + "\n    size: 148213376\n";

Config untrustedChannel() {
  auto configuration = config();
  configuration.channelURL = "https://downloads.evil.example/desktop/mac/latest-mac.yml";
  return configuration;
}

TEST(FeedCheckOrder, TheFirstFaultInReadingOrderDecides) {
  const std::vector<Fault> faults = {
      // Within one line.
      {"a second version line is a duplicate before its value is read",
       "version: 2.14.0\nversion: '\nfiles:\n" + entry("Talvo-2.14.0-arm64.dmg", goodFields),
       "Duplicate feed field"},
      {"a second size line is a duplicate before its value is read",
       "version: 2.14.0\nfiles:\n" +
           entry("Talvo-2.14.0-arm64.dmg", goodFields + "    size: *alias\n"),
       "Duplicate feed field"},
      {"a field before any item is refused before its value is read",
       "version: 2.14.0\nfiles:\n    size: *alias\n", "Invalid files list"},
      // The lines come before the entries, whichever stands first in the document.
      {"a fault in a later line beats an untrusted address in an earlier entry",
       "version: 2.14.0\nfiles:\n" +
           entry("https://downloads.evil.example/Talvo-2.14.0-arm64.dmg", goodFields) +
           "    isAdminRightsRequired: false\n",
       "Unsupported files list"},
      {"a value in a later line beats a missing release version", "files:\n  - url: *alias\n",
       "Unsupported YAML scalar"},
      // After the lines: the release version before every entry.
      {"a malformed version beats an untrusted feed address",
       "version: 2.14\nfiles:\n" + entry("Talvo-2.14.0-arm64.dmg", goodFields), "Invalid version",
       untrustedChannel()},
      {"a missing version beats an unparsable address",
       "files:\n" + entry("Talvo 2.14.0-arm64.dmg", goodFields), "Missing release version"},
      // Within an entry, in the order of its checks.
      {"the feed address is admitted before the entry's own is parsed",
       "version: 2.14.0\nfiles:\n" + entry("Talvo 2.14.0-arm64.dmg", goodFields),
       "Untrusted download URL", untrustedChannel()},
      {"an unparsable address beats a missing digest",
       "version: 2.14.0\nfiles:\n" + entry("Talvo 2.14.0-arm64.dmg", ""), "Invalid download URL"},
      {"an untrusted address beats a name that is no disk image",
       "version: 2.14.0\nfiles:\n" +
           entry("https://downloads.evil.example/Talvo-2.14.0-arm64-mac.zip", ""),
       "Untrusted download URL"},
      {"a version mismatch beats a missing digest and size",
       "version: 2.14.0\nfiles:\n" + entry("Talvo-2.14.1-arm64.dmg", ""),
       "Artifact version mismatch"},
      {"a second image for one architecture beats its missing digest",
       "version: 2.14.0\nfiles:\n" + entry("Talvo-2.14.0.dmg", goodFields) +
           entry("/x/Talvo-2.14.0.dmg", "    size: 5\n"),
       "Duplicate release target"},
      // Between entries: the first offending one.
      {"a bad size in the first entry beats an untrusted second one",
       "version: 2.14.0\nfiles:\n" +
           entry("Talvo-2.14.0-arm64.dmg", "    sha512: " + digest + "\n    size: 0\n") +
           entry("https://downloads.evil.example/Talvo-2.14.0.dmg", goodFields),
       "Invalid artifact size or hash"},
      {"a skipped entry never hides a fault in the next",
       "version: 2.14.0\nfiles:\n" + entry("Talvo-2.14.0-arm64-mac.zip", "") +
           entry("talvo-2.14.0.dmg", goodFields),
       "Artifact version mismatch"},
  };
  for (const auto& [name, feed, message, configuration] : faults) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(feed, configuration), message);
  }
}

TEST(FeedCheckOrder, OnlyAPlainBlockMapSizeLineIsAcceptedUnused) {
  const std::vector<std::string> accepted = {
      "    blockMapSize: 158530", "    blockMapSize: 0", "    blockMapSize: 158530 \t ",
      "    blockMapSize: 158530\xC2\xA0",  // a no-break space is white space too
  };
  for (const auto& line : accepted) {
    SCOPED_TRACE(line);
    EXPECT_EQ(InstallerCore::readUpdateFeed(
                  replaced(workedExample(), "    blockMapSize: 158530", line), config()),
              workedExampleManifest());
  }
  const std::vector<std::string> refused = {
      "    blockMapSize:158530",   "    blockMapSize:  158530",  "     blockMapSize: 158530",
      "    blockMapSize: 158530x", "    blockMapSize: 15 8530",  "    blockMapSize: '158530'",
      "    blockMapSize: -1",      "    blockMapSize: +1",       "    blockMapSize: ",
      "    blockmapsize: 158530",  "    blockMapSize: \xD9\xA5",  // an Arabic-Indic five
      "    blockMapSize: 1.5",
  };
  for (const auto& line : refused) {
    SCOPED_TRACE(line);
    EXPECT_EQ(outcome(replaced(workedExample(), "    blockMapSize: 158530", line)),
              "Unsupported files list");
  }
  // It needs no item before it.
  const std::string feed = replaced(workedExample(), "files:\n", "files:\n    blockMapSize: 7\n");
  EXPECT_EQ(InstallerCore::readUpdateFeed(feed, config()), workedExampleManifest());
}

TEST(FeedCheckOrder, SingleQuotesKeepEverythingBetweenThem) {
  // Only doubled quotes are interpreted; blanks inside the quotes belong to the value.
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"' 2.14.0'", "Invalid version"},     {"'2.14.0 '", "Invalid version"},
      {"'2.14.0''", "Invalid version"},     {"'''", "Invalid version"},
      {"'2.14.0'x", "Invalid YAML scalar"}, {"'2.14.0", "Invalid YAML scalar"},
  };
  for (const auto& [value, message] : versions) {
    SCOPED_TRACE(value);
    EXPECT_EQ(outcome(replaced(workedExample(), "version: 2.14.0", "version: " + value)), message);
  }
}

}  // namespace
