// An allowed host that is an IP literal: compared as written, without its brackets, like any
// other host name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Config;
using InstallerCore::InstallerError;

bool trusted(const Config& config, const std::string& text) {
  try {
    config.url(text);
    return true;
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), "Untrusted download URL");
    return false;
  }
}

TEST(URLPolicyLiteralHost, MatchesTheLiteralAsWritten) {
  Config config;
  config.allowedHosts = {"::1", "192.0.2.7"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://[::1]/desktop/mac/latest-mac.yml", true},
      {"https://[::1]:443/a.dmg?x=1", true},
      {"https://192.0.2.7/a.dmg", true},
      {"https://[::1]:8443/a.dmg", false},
      {"https://[0:0:0:0:0:0:0:1]/a.dmg", false},  // the same address, written otherwise
      {"https://[::0001]/a.dmg", false},
      {"https://::1/a.dmg", false},
      {"https://[192.0.2.7]/a.dmg", false},
      {"https://user@[::1]/a.dmg", false},
      {"https://[::1]/a.dmg#x", false},
      {"http://[::1]/a.dmg", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(trusted(config, text), expected) << text;
  }
  // An allowed host written with its brackets names no host at all.
  config.allowedHosts = {"[::1]"};
  EXPECT_FALSE(trusted(config, "https://[::1]/a.dmg"));
}

}  // namespace
