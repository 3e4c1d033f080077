#include <gtest/gtest.h>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Config;
using InstallerCore::InstallerError;

Config policy() {
  Config config;
  config.allowedHosts = {"downloads.talvo.example", "www.talvo.example"};
  return config;
}

class URLPolicyAccepts : public testing::TestWithParam<const char*> {};

TEST_P(URLPolicyAccepts, AndReturnsTheTextAsWritten) {
  EXPECT_EQ(policy().url(GetParam()).absoluteString(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Trusted, URLPolicyAccepts,
    testing::Values("https://downloads.talvo.example/desktop/mac/latest-mac.yml",
                    "https://downloads.talvo.example:443/a.dmg?x=1&y=%20",
                    "https://www.talvo.example", "https://www.talvo.example/",
                    "https://downloads.talvo.example:/x",  // an empty port is no port
                    "https://downloads.talvo.example/../a/./b//c",
                    "https://downloads.talvo.example/a%2Fb?",
                    "https://downloads.talvo.example/a?next=https://evil.test/x"));

class URLPolicyRefuses : public testing::TestWithParam<const char*> {};

TEST_P(URLPolicyRefuses, WithOneMessage) {
  try {
    policy().url(GetParam());
    FAIL() << "accepted " << GetParam();
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), "Untrusted download URL");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Untrusted, URLPolicyRefuses,
    testing::Values(
        "", "downloads.talvo.example/a", "/desktop/mac/latest-mac.yml",
        "//downloads.talvo.example/a",  // no scheme
        "http://downloads.talvo.example/a", "HTTPS://downloads.talvo.example/a",
        "Https://downloads.talvo.example/a", "ftp://downloads.talvo.example/a",
        "https://downloads.talvo.example:80/a", "https://downloads.talvo.example:8443/a",
        "https://downloads.talvo.example:0443/a#",  // a fragment, even an empty one
        "https://downloads.talvo.example:4430/a", "https://downloads.talvo.example:99999/a",
        "https://downloads.talvo.example:443443/a", "https://user@downloads.talvo.example/a",
        "https://@downloads.talvo.example/a", "https://user:secret@downloads.talvo.example/a",
        "https://:@downloads.talvo.example/a", "https://downloads.talvo.example/a#part",
        "https://downloads.talvo.example/a#", "https://evil.downloads.talvo.example/a",
        "https://xdownloads.talvo.example/a", "https://downloads.talvo.example.evil.test/a",
        "https://talvo.example/a", "https://DOWNLOADS.talvo.example/a",
        "https://downloads.talvo.example./a", "https://%64ownloads.talvo.example/a",
        "https://downloads%2etalvo.example/a", "https://[::1]/a", "https://[::1]:443/a",
        "https://127.0.0.1/a", "https:///downloads.talvo.example/a",
        "https://downloads.talvo.example\\@evil.test/a",
        "https://evil.test\\.downloads.talvo.example/a",
        "https://evil.test#@downloads.talvo.example/a",
        "https://evil.test?@downloads.talvo.example/a", "https://downloads.talvo.example /a",
        " https://downloads.talvo.example/a", "https://downloads.talvo.example/a b",
        "https://downloads.talvo.example/\n", "javascript:alert(1)", "file:///etc/passwd",
        "https:downloads.talvo.example/a"));

TEST(URLPolicy, EmptyAllowListRefusesEverything) {
  Config config;
  EXPECT_THROW(config.url("https://downloads.talvo.example/a"), InstallerError);
}

}  // namespace
