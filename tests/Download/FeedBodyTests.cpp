#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "InstallerCore/FeedBody.hpp"
#include "InstallerCore/Manifest.hpp"
#include "support/TestBytes.hpp"

// The feed's body as it arrives, without a server: decoding, both limits, and telling a web page
// from a feed. The transfer's tests show the same on the wire.

namespace {

using InstallerCore::FeedBody;

constexpr std::int64_t limit = 131'072;
const std::string webPage = "Release server answered with a web page";
const std::string coded = "Download sent with a content coding";
const std::string feed = "version: 2.0.0\nfiles:\n  - url: Talvo-2.0.0.dmg\n";

// The body fed in pieces of `piece` bytes, or what was thrown on the way.
std::string receive(const std::string& sent, std::optional<std::string> type,
                    std::optional<std::string> coding, std::size_t piece = 1000,
                    std::int64_t bound = limit) {
  try {
    FeedBody body(type, coding, bound);
    for (std::size_t at = 0; at < sent.size(); at += piece) {
      body.add(std::string_view(sent).substr(at, piece));
    }
    EXPECT_EQ(body.received(), static_cast<std::int64_t>(sent.size()));
    return "body: " + body.finish();
  } catch (const InstallerCore::InstallerError& error) {
    return error.message();
  }
}

TEST(FeedBody, DecodesGzipAndTakesAnUncodedBodyAsItIs) {
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> coding;
    std::size_t piece;
    std::string result;
  };
  const auto zipped = TalvoTest::gzipped(feed);
  const Case cases[] = {
      {"none", feed, std::nullopt, 1000, "body: " + feed},
      {"identity", feed, "identity", 1000, "body: " + feed},
      {"an empty field", feed, "", 1000, "body: " + feed},
      {"gzip", zipped, "gzip", 1000, "body: " + feed},
      {"gzip a byte at a time", zipped, "gzip", 1, "body: " + feed},
      {"x-gzip in capitals, identity beside it", zipped, " X-GZIP , identity", 1000,
       "body: " + feed},
      // RFC 1952: a body may hold several members, one after the other.
      {"two members", TalvoTest::gzipped("version: 2.0.0\n") + TalvoTest::gzipped("files:\n"),
       "gzip", 7, "body: version: 2.0.0\nfiles:\n"},
      {"gzip cut short", zipped.substr(0, zipped.size() - 5), "gzip", 1000, "Incomplete download"},
      {"not gzip at all", feed, "gzip", 1000, "Invalid HTTP response"},
      {"bytes after the stream", zipped + "trailing", "gzip", 1000, "Invalid HTTP response"},
      {"another coding", feed, "br", 1000, coded},
      {"gzip twice", zipped, "gzip, gzip", 1000, coded},
      {"deflate", feed, "deflate", 1000, coded},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive(c.sent, "application/octet-stream", c.coding, c.piece), c.result) << c.name;
  }
}

TEST(FeedBody, TheLimitHoldsForTheBytesSentAndForTheDecodedOnes) {
  const std::string exact(static_cast<std::size_t>(limit), 'a');
  const std::string over = exact + "a";
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> coding;
    bool fits;
  };
  // Ten megabytes of zeros take some ten kilobytes coded: the decoding stops at the limit, and
  // never holds more than that.
  const Case cases[] = {
      {"exactly the limit", exact, std::nullopt, true},
      {"one byte more", over, std::nullopt, false},
      {"decoded to exactly the limit", TalvoTest::gzipped(exact), "gzip", true},
      {"decoded to one byte more", TalvoTest::gzipped(over), "gzip", false},
      {"a small body that expands", TalvoTest::gzipped(std::string(10'000'000, '\0')), "gzip",
       false},
      {"sent larger than the limit", TalvoTest::randomBytes(limit + 1), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = receive(c.sent, std::nullopt, c.coding, 4096);
    if (c.fits) {
      EXPECT_EQ(result.size(), std::string("body: ").size() + exact.size());
    } else {
      EXPECT_EQ(result, "Download exceeds expected size");
    }
  }
  // Coded bytes that are more than the limit as sent fail even though they would decode to less.
  std::string incompressible = TalvoTest::gzipped(TalvoTest::randomBytes(limit - 10));
  ASSERT_GT(incompressible.size(), static_cast<std::size_t>(limit - 10));
  EXPECT_EQ(receive(incompressible, std::nullopt, "gzip", 4096, limit - 10),
            "Download exceeds expected size");
}

TEST(FeedBody, AWebPageIsToldApartByItsTypeOrItsFirstBytes) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string sent;
    bool page;
  };
  const Case cases[] = {
      {"an HTML type", "text/html", feed, true},
      {"with parameters, in capitals", " Text/HTML ; charset=utf-8", feed, true},
      {"XHTML", "application/xhtml+xml", feed, true},
      {"a plain type", "text/plain; charset=utf-8", feed, false},
      {"a type that only begins like HTML", "text/html5", feed, false},
      {"no type", std::nullopt, feed, false},
      {"a doctype", "text/plain", "<!DOCTYPE html>\n<html><body>Log in</body></html>", true},
      {"white space and a byte order mark first", std::nullopt,
       "\xEF\xBB\xBF \r\n\t<HTML lang=\"en\">", true},
      {"a comment", std::nullopt, "<!-- portal --><p>Sign in</p>", true},
      {"a bare paragraph", std::nullopt, "<p>Sign in", true},
      {"a link", std::nullopt, "<a href=\"/login\">Continue</a>", true},
      {"a tag name that goes on", std::nullopt, "<htmlish>", false},
      {"a tag at the very end", std::nullopt, "<html", false},
      {"a feed with a less-than sign later", std::nullopt, "version: 2.0.0\nnote: <html>\n", false},
      {"an empty body", std::nullopt, "", false},
      // Past the first 512 bytes nothing is looked at.
      {"a page after 512 bytes of white space", std::nullopt, std::string(512, ' ') + "<html>",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(receive(c.sent, c.type, std::nullopt, 3) == webPage, c.page) << c.name;
  }
  // The first bytes count once decoded, and a long page is told apart before the limit is
  // reached, so that it does not pass for a feed that is too large.
  EXPECT_EQ(receive(TalvoTest::gzipped("<html><body>Log in</body></html>"), std::nullopt, "gzip"),
            webPage);
  EXPECT_EQ(receive("<html>" + std::string(limit, 'x'), std::nullopt, std::nullopt, 4096), webPage);
}

}  // namespace
