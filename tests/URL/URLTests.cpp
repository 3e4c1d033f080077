#include <gtest/gtest.h>

#include "Platform/URL.hpp"

namespace {

using Platform::URL;

struct Components {
  const char* text;
  const char* scheme;
  const char* host;
  const char* path;
  std::optional<int> port;
  std::optional<std::string> user, password, fragment;
  const char* lastPathComponent;
};

class URLComponents : public testing::TestWithParam<Components> {};

TEST_P(URLComponents, AreCutFromTheTextAsWritten) {
  const auto& c = GetParam();
  const URL url(c.text);
  EXPECT_EQ(url.absoluteString(), c.text);
  EXPECT_EQ(url.scheme(), c.scheme);
  EXPECT_EQ(url.host(), c.host);
  EXPECT_EQ(url.path(), c.path);
  EXPECT_EQ(url.port(), c.port);
  EXPECT_EQ(url.user(), c.user);
  EXPECT_EQ(url.password(), c.password);
  EXPECT_EQ(url.fragment(), c.fragment);
  EXPECT_EQ(url.lastPathComponent(), c.lastPathComponent);
}

const auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, URLComponents,
    testing::Values(
        Components{"https://downloads.talvo.example/desktop/mac/latest-mac.yml", "https",
                   "downloads.talvo.example", "/desktop/mac/latest-mac.yml", none, none, none, none,
                   "latest-mac.yml"},
        Components{"HTTPS://Host.Example:8443/A%20B.dmg?x=1#frag", "HTTPS", "Host.Example",
                   "/A%20B.dmg", 8443, none, none, "frag", "A B.dmg"},
        Components{"https://user:pass@host/", "https", "host", "/", none, "user", "pass", none,
                   "/"},
        Components{"https://@host/a", "https", "host", "/a", none, "", none, none, "a"},
        Components{"https://:@host/a", "https", "host", "/a", none, "", "", none, "a"},
        Components{"https://host:/x", "https", "host", "/x", none, none, none, none, "x"},
        Components{"https://host#", "https", "host", "", none, none, none, "", ""},
        Components{"https://[::1]:443/p/", "https", "::1", "/p/", 443, none, none, none, "p"},
        Components{"https://host:99999/a", "https", "host", "/a", -1, none, none, none, "a"},
        Components{"https://host:0443/a", "https", "host", "/a", 443, none, none, none, "a"},
        Components{"https:///x", "https", "", "/x", none, none, none, none, "x"},
        Components{"https://%68ost/a%2Fb", "https", "%68ost", "/a%2Fb", none, none, none, none,
                   "a/b"},
        Components{"Talvo-2.14.0.dmg", "", "", "Talvo-2.14.0.dmg", none, none, none, none,
                   "Talvo-2.14.0.dmg"},
        Components{"mailto:x@y", "mailto", "", "x@y", none, none, none, none, "x@y"}));

TEST(URL, RefusesTextThatIsNoURLReference) {
  for (const char* text : {"https://ho st/", "https://host\\evil/", "https://host/a b", "\n",
                           "https://host/%zz", "https://[::1/", "ht tp://x", ":", "https://a|b/",
                           "https://host/\x7f", "https://h\xc3\xa9/"}) {
    EXPECT_THROW(URL{text}, std::invalid_argument) << text;
  }
}

struct Resolution {
  const char* reference;
  const char* expected;
};

class URLResolution : public testing::TestWithParam<Resolution> {};

TEST_P(URLResolution, FollowsRFC3986) {
  const URL base("https://downloads.talvo.example/desktop/mac/latest-mac.yml");
  EXPECT_EQ(base.resolved(GetParam().reference).absoluteString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URLResolution,
    testing::Values(
        Resolution{"Talvo-2.14.0.dmg",
                   "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0.dmg"},
        Resolution{"/other/Talvo.dmg", "https://downloads.talvo.example/other/Talvo.dmg"},
        Resolution{"../../Talvo.dmg", "https://downloads.talvo.example/Talvo.dmg"},
        Resolution{"../../../../Talvo.dmg", "https://downloads.talvo.example/Talvo.dmg"},
        Resolution{"./a/./b/../c.dmg", "https://downloads.talvo.example/desktop/mac/a/c.dmg"},
        Resolution{"https://www.talvo.example/x.dmg", "https://www.talvo.example/x.dmg"},
        Resolution{"//evil.test/x.dmg", "https://evil.test/x.dmg"},
        Resolution{"HTTPS://Other/X", "HTTPS://Other/X"},
        Resolution{"?q=1", "https://downloads.talvo.example/desktop/mac/latest-mac.yml?q=1"},
        Resolution{"x.dmg?v=2", "https://downloads.talvo.example/desktop/mac/x.dmg?v=2"},
        Resolution{"", "https://downloads.talvo.example/desktop/mac/latest-mac.yml"},
        Resolution{"javascript:alert(1)", "javascript:alert(1)"}));

TEST(URL, ResolvingAnUnparsableReferenceThrows) {
  const URL base("https://downloads.talvo.example/desktop/mac/latest-mac.yml");
  EXPECT_THROW(base.resolved("a b.dmg"), std::invalid_argument);
  EXPECT_THROW(base.resolved("https://x/\\"), std::invalid_argument);
  // A relative base cannot anchor anything.
  EXPECT_THROW(URL("relative/path").resolved("x"), std::invalid_argument);
}

}  // namespace
