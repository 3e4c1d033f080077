// IP literal hosts keep the form they were written in, through parsing and through resolution:
// the URL policy compares hosts as text, so a rewritten literal would no longer be allowed.

#include <gtest/gtest.h>

#include <ostream>

#include "Platform/URL.hpp"

namespace {

using Platform::URL;

struct LiteralResolution {
  const char* base;
  const char* reference;
  const char* expected;
  const char* host;
};

void PrintTo(const LiteralResolution& c, std::ostream* out) {
  *out << c.reference << " against " << c.base;
}

class URLLiteralHost : public testing::TestWithParam<LiteralResolution> {};

TEST_P(URLLiteralHost, SurvivesResolutionAsWritten) {
  const auto& c = GetParam();
  const auto resolved = URL(c.base).resolved(c.reference);
  EXPECT_EQ(resolved.absoluteString(), c.expected);
  EXPECT_EQ(resolved.host(), c.host);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URLLiteralHost,
    testing::Values(
        // The base's literal, kept in its short form.
        LiteralResolution{"https://[::1]/desktop/mac/latest-mac.yml", "Talvo.dmg",
                          "https://[::1]/desktop/mac/Talvo.dmg", "::1"},
        LiteralResolution{"https://[2001:DB8::7]:443/a/b", "../c?x=1",
                          "https://[2001:DB8::7]:443/c?x=1", "2001:DB8::7"},
        LiteralResolution{"https://user@[::ffff:127.0.0.1]/a", "b",
                          "https://user@[::ffff:127.0.0.1]/b", "::ffff:127.0.0.1"},
        // The reference's own literal, in a network-path or an absolute reference.
        LiteralResolution{"https://downloads.talvo.example/a", "//[::1]/x.dmg",
                          "https://[::1]/x.dmg", "::1"},
        LiteralResolution{"https://downloads.talvo.example/a", "https://[0:0::1]:8443/x",
                          "https://[0:0::1]:8443/x", "0:0::1"},
        // IPv4 and future literals, and names, were never rewritten.
        LiteralResolution{"https://127.0.0.1/a/b", "c", "https://127.0.0.1/a/c", "127.0.0.1"},
        LiteralResolution{"https://[v7.talvo]/a", "b", "https://[v7.talvo]/b", "v7.talvo"},
        LiteralResolution{"https://Downloads.Talvo.Example/a", "b",
                          "https://Downloads.Talvo.Example/b", "Downloads.Talvo.Example"}));

}  // namespace
