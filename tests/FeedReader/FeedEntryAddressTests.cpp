// What an entry's url becomes: an absolute address exactly as written, a relative one resolved
// against the feed's address, an empty one refused; and feeds served from an IPv6 literal host.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FeedTestSupport.hpp"

namespace {

using namespace FeedTest;
using InstallerCore::readUpdateFeed;

struct Address {
  const char* name;
  std::string reference;
  // The arm64 artifact's address, or nothing when the entry is skipped as no disk image.
  std::optional<std::string> address;
};

TEST(FeedEntryAddress, AnAbsoluteAddressIsKeptAsWrittenAndARelativeOneIsResolved) {
  const std::vector<Address> addresses = {
      {"absolute, with a parent segment",
       "https://downloads.talvo.example/desktop/mac/../mac/Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/desktop/mac/../mac/Talvo-2.14.0-arm64.dmg"},
      {"absolute, with a current segment and a doubled slash",
       "https://downloads.talvo.example/./desktop//Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/./desktop//Talvo-2.14.0-arm64.dmg"},
      {"relative, with current and parent segments", "./x/../Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0-arm64.dmg"},
      // The last segment of an address written with a trailing ".." is "..": no disk image.
      {"absolute, ending in a parent segment",
       "https://downloads.talvo.example/desktop/Talvo-2.14.0-arm64.dmg/..", std::nullopt},
      // A query alone names the feed itself again.
      {"query only", "?build=7", std::nullopt},
  };
  for (const auto& [name, reference, address] : addresses) {
    SCOPED_TRACE(name);
    const auto manifest = readUpdateFeed(
        replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg", "url: " + reference), config());
    if (address) {
      EXPECT_EQ(manifest.artifact("arm64").url, *address);
      EXPECT_EQ(manifest.artifacts.size(), 2u);
    } else {
      EXPECT_EQ(manifest, (Manifest{{x64Artifact()}}));
    }
  }
}

TEST(FeedEntryAddress, AnEmptyURLIsNoAddress) {
  // However it is written: nothing after the colon, blanks only, or empty quotes.
  for (const std::string value : {"", "   ", "''", "\"\""}) {
    SCOPED_TRACE("[" + value + "]");
    EXPECT_EQ(outcome(replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg", "url:" + value)),
              "Invalid download URL");
  }
}

// A release server reached by an IPv6 literal, which the allow list names without brackets.
Config literalHostConfig() {
  auto configuration = config();
  configuration.channelURL = "https://[2001:db8::7]/desktop/mac/latest-mac.yml";
  configuration.allowedHosts = {"2001:db8::7"};
  return configuration;
}

TEST(FeedEntryAddress, ALiteralHostStaysAsWrittenThroughResolution) {
  const std::vector<Address> addresses = {
      {"relative", "Talvo-2.14.0-arm64.dmg",
       "https://[2001:db8::7]/desktop/mac/Talvo-2.14.0-arm64.dmg"},
      {"absolute with port 443", "https://[2001:db8::7]:443/Talvo-2.14.0-arm64.dmg",
       "https://[2001:db8::7]:443/Talvo-2.14.0-arm64.dmg"},
      {"network-path", "//[2001:db8::7]/other/Talvo-2.14.0-arm64.dmg",
       "https://[2001:db8::7]/other/Talvo-2.14.0-arm64.dmg"},
  };
  for (const auto& [name, reference, address] : addresses) {
    SCOPED_TRACE(name);
    const auto manifest = readUpdateFeed(
        replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg", "url: " + reference),
        literalHostConfig());
    EXPECT_EQ(manifest.artifact("arm64").url, *address);
    EXPECT_EQ(manifest.artifact("x64").url, "https://[2001:db8::7]/desktop/mac/Talvo-2.14.0.dmg");
  }
  // The same host written in another form is another text, and not allowed.
  EXPECT_EQ(outcome(replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg",
                             "url: https://[2001:0db8:0:0:0:0:0:7]/Talvo-2.14.0-arm64.dmg"),
                    literalHostConfig()),
            "Untrusted download URL");
}

}  // namespace
