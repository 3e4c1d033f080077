// The feed as bytes and as text: its size ceiling, its encoding, line breaks, byte order marks,
// white space, the forms a value may be written in, and the addresses an entry may name.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FeedTestSupport.hpp"

namespace {

using namespace FeedTest;
using InstallerCore::readUpdateFeed;

// The limit is inclusive: a feed of 131,072 bytes (128 * 1024) is read and one of 131,073 is
// refused.
constexpr std::size_t ceiling = 131'072;

// The worked example grown to exactly `size` bytes by a trailing comment line.
std::string paddedTo(std::size_t size) {
  // `size` has to exceed the length of the worked example. Otherwise the unsigned subtraction
  // below wraps round and the string constructor throws. The "#" opens a line of its own only as
  // long as the fixture ends with a line break.
  std::string feed = workedExample();
  feed += "#";
  feed += std::string(size - feed.size(), 'x');
  return feed;
}

TEST(FeedText, ReadsAFeedOfExactlyTheCeiling) {
  const auto feed = paddedTo(ceiling);
  ASSERT_EQ(feed.size(), ceiling);
  EXPECT_EQ(readUpdateFeed(feed, config()), workedExampleManifest());
}

// Both inputs are one byte over, but only the first is well-formed text. The second would give
// "Invalid feed encoding" if decoding came first, so its message shows the order of the two
// checks.
TEST(FeedText, RefusesOneByteMoreBeforeLookingAtIt) {
  EXPECT_EQ(outcome(paddedTo(ceiling + 1)), "Manifest too large");
  // The size is judged on the raw bytes, before they are decoded.
  EXPECT_EQ(outcome(std::string(ceiling + 1, '\xFF')), "Manifest too large");
}

// A byte sequence under test, used for the refused and the accepted sequences alike. It is a
// std::string, so it can hold a NUL.
struct Encoding {
  const char* name;
  std::string bytes;
};

TEST(FeedText, RefusesEveryMalformedUTF8Sequence) {
  // The entries cover the separate ways a decoder can go wrong. C0 AF would decode to 2F, a slash,
  // which has a one-byte form. ED A0 80 would give U+D800 and F4 90 80 80 would give U+110000, one
  // past the last character. In the last two entries an ASCII byte stands where a continuation
  // byte is due.
  const std::vector<Encoding> malformed = {
      {"lone continuation byte", "\x80"},
      {"byte that never occurs", "\xFF"},
      {"lead byte above the four-byte range", "\xF8\x88\x80\x80\x80"},
      {"overlong two-byte slash", "\xC0\xAF"},
      {"overlong two-byte form of a one-byte character", "\xC1\xBF"},
      {"overlong three-byte form", "\xE0\x80\xAF"},
      {"overlong four-byte form", "\xF0\x80\x80\xAF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"surrogate pair written as two sequences", "\xED\xA0\xBD\xED\xB8\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead byte past U+10FFFF", "\xF5\x80\x80\x80"},
      {"sequence cut short by a line break", "\xE2\x82\n"},
      {"continuation replaced by ASCII", "\xC3("},
  };
  for (const auto& [name, bytes] : malformed) {
    SCOPED_TRACE(name);
    // In a comment, so that nothing but the encoding can decide.
    EXPECT_EQ(outcome("# " + bytes + "\n" + workedExample()), "Invalid feed encoding");
  }
  // No line break follows these tails, so the input itself ends inside the sequence: E2 82 and F0
  // 9F 98 each lack one byte, as does C3 alone. The decoder has to check how much input is left
  // before it reads a continuation byte.
  for (const std::string tail : {"\xE2\x82", "\xF0\x9F\x98", "\xC3"}) {
    SCOPED_TRACE("sequence cut short by the end of the input");
    EXPECT_EQ(outcome(workedExample() + "# " + tail), "Invalid feed encoding");
  }
}

TEST(FeedText, AcceptsEveryWellFormedSequenceUpToTheLastCharacter) {
  // These are the accepted neighbours of the refused sequences: ED 9F BF is U+D7FF, just below the
  // surrogates, and EE 80 80 is U+E000, just above them. NUL is built with a count because a "\0"
  // literal would convert to an empty string. None of them is a line break, so each stays inside
  // the comment line and the manifest is unchanged.
  const std::vector<Encoding> wellFormed = {
      {"NUL", std::string(1, '\0')},
      {"smallest two-byte", "\xC2\x80"},
      {"smallest three-byte", "\xE0\xA0\x80"},
      {"last before the surrogates", "\xED\x9F\xBF"},
      {"first after the surrogates", "\xEE\x80\x80"},
      {"U+FFFF", "\xEF\xBF\xBF"},
      {"smallest four-byte", "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [name, bytes] : wellFormed) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readUpdateFeed("# " + bytes + "\n" + workedExample(), config()),
              workedExampleManifest());
  }
}

// A named edit of the worked example. The tests using it expect the edited feed to give exactly
// the manifest of the unedited one.
struct Variant {
  const char* name;
  std::function<std::string(std::string)> change;
};

// The run of 120,000 characters leaves about 11,000 bytes below the size ceiling for the rest of
// the feed, so the content decides and not the length. A longer run or a larger fixture could turn
// these results into "Manifest too large".
TEST(FeedText, JudgesALineAsLongAsTheWholeFeedByItsContent) {
  // Long runs must neither exhaust the pattern matcher nor be cut short.
  const std::string run(120'000, '7');
  EXPECT_EQ(readUpdateFeed(replaced(workedExample(), "blockMapSize: 158530",
                                    "blockMapSize: 158530" + std::string(120'000, '\t')),
                           config()),
            workedExampleManifest());
  // The odd character comes last, so the whole run has to be examined before the line can be
  // refused. A reader that stopped early would accept it.
  EXPECT_EQ(
      outcome(replaced(workedExample(), "blockMapSize: 158530", "blockMapSize: " + run + "x")),
      "Unsupported files list");
  // The next two runs consist of digits only, so their form is right, but the numbers are far
  // beyond 64 bits. Each has to end in the ordinary refusal for its field and not in an overflow
  // or another exception.
  EXPECT_EQ(outcome(replaced(workedExample(), "size: 148213376", "size: " + run)),
            "Invalid artifact size or hash");
  EXPECT_EQ(outcome(replaced(workedExample(), "version: 2.14.0", "version: 2.14." + run)),
            "Invalid version");
}

TEST(FeedText, ReadsTheSameWhateverEndsItsLines) {
  // Every line feed is exchanged, so with "\r" alone the feed contains no line feed at all and a
  // reader splitting on that character would see one single line. The last three breaks are
  // U+0085, U+2028 and U+2029, which take two or three bytes in UTF-8.
  const std::vector<std::pair<const char*, std::string>> breaks = {
      {"carriage return and line feed", "\r\n"},
      {"carriage return", "\r"},
      {"form feed", "\f"},
      {"vertical tab", "\v"},
      {"next line", "\xC2\x85"},
      {"line separator", "\xE2\x80\xA8"},
      {"paragraph separator", "\xE2\x80\xA9"},
  };
  for (const auto& [name, lineBreak] : breaks) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readUpdateFeed(replaced(workedExample(), "\n", lineBreak), config()),
              workedExampleManifest());
  }
}

TEST(FeedText, ReadsTheSameWithByteOrderMarksAnywhere) {
  // The UTF-8 form of U+FEFF. The expected manifest holds no trace of it, so a mark has to vanish
  // wherever it stands: "2.1", mark, "4.0" reads as 2.14.0, and two spaces, mark, two spaces count
  // as an indentation of four.
  const std::string mark = "\xEF\xBB\xBF";
  const std::vector<Variant> variants = {
      {"at the start", [&](std::string feed) { return mark + feed; }},
      {"at the start of every line",
       [&](std::string feed) { return mark + replaced(feed, "\n", "\n" + mark); }},
      {"inside the version",
       [&](std::string feed) {
         return replaced(feed, "version: 2.14.0", "version: 2.1" + mark + "4.0");
       }},
      {"inside a key",
       [&](std::string feed) { return replaced(feed, "version:", "ver" + mark + "sion:"); }},
      {"inside the indentation",
       [&](std::string feed) { return replaced(feed, "    size:", "  " + mark + "  size:"); }},
      {"inside an address",
       [&](std::string feed) {
         return replaced(feed, "Talvo-2.14.0-arm64.dmg", "Talvo-2.14.0" + mark + "-arm64.dmg");
       }},
      {"inside a digest",
       [&](std::string feed) {
         // The mark splits the 88 base64 characters after the fortieth. The digest decodes only if
         // the mark is gone by then.
         return replaced(feed, std::string(base64A), std::string(base64A).insert(40, mark));
       }},
      {"at the end", [&](std::string feed) { return feed + mark; }},
  };
  for (const auto& [name, change] : variants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readUpdateFeed(change(workedExample()), config()), workedExampleManifest());
  }
}

TEST(FeedText, ReadsTheSameWithWhiteSpaceAroundValuesAndLinesThatChangeNothing) {
  // The edits fall into two groups: white space next to a value, which is trimmed, and whole lines
  // that carry nothing for the manifest.
  const std::vector<Variant> variants = {
      {"tabs and spaces after every line",
       [](std::string feed) { return replaced(feed, "\n", " \t \n"); }},
      {"spaces after the colon",
       [](std::string feed) { return replaced(feed, "    size: ", "    size: \t   "); }},
      {"no-break and ideographic spaces around the version",
       [](std::string feed) {
         // The values are U+00A0 and U+3000, so trimming goes by Unicode white space and no
         // ordinary space is needed after the colon. The literal is split because a hex escape
         // takes every hex digit that follows: \xA0 directly before "2.14.0" would be read as
         // \xA02.
         return replaced(feed, "version: 2.14.0",
                         "version:\xC2\xA0"
                         "2.14.0\xE3\x80\x80");
       }},
      {"white space after files:",
       [](std::string feed) { return replaced(feed, "files:", "files: \t"); }},
      {"blank, white-space-only and comment lines inside the files list",
       [](std::string feed) {
         // Some of these lines start in the first column: the bare "#", the empty line and the one
         // holding only U+00A0. They must not count as top-level lines, or the list would close
         // and the later fields of this entry would be lost.
         return replaced(feed, "    size: 148213376\n",
                         "\n    # arm64 image\n    size: 148213376\n   \t\n#\n  #\n\xC2\xA0\n");
       }},
      {"unknown top-level keys with indented values before the version",
       [](std::string feed) {
         // The indented lines look like parts of a files entry, but they stand under another key
         // and are skipped with it.
         return "stagingPercentage: 50\nnotes:\n  - first\n    nested: x\n" + feed;
       }},
      {"indented lines after the files list has closed",
       [](std::string feed) { return feed + "  - url: Talvo-2.14.0-x.dmg\n    isAdmin: true\n"; }},
  };
  for (const auto& [name, change] : variants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readUpdateFeed(change(workedExample()), config()), workedExampleManifest());
  }
}

TEST(FeedText, OnlySpacesIndent) {
  // A line that begins with a tab or another kind of space is a top-level line: it closes the
  // files list, so the Intel image's fields that follow are ignored with it.
  for (const std::string indentation : {"\t", "\t  ", "\xC2\xA0 ", "\xE3\x80\x80 "}) {
    SCOPED_TRACE(indentation);
    // The last two indentations are two characters wide, like the two spaces they replace. A
    // reader that counted any white space as indentation would therefore still see a list entry
    // here. Closing the list is no error: the arm64 entry before it is kept.
    const auto feed =
        replaced(workedExample(), "  - url: 'Talvo-2.14.0.dmg'", indentation + "- url: x.dmg");
    EXPECT_EQ(readUpdateFeed(feed, config()), (Manifest{{arm64Artifact()}}));
  }
}

TEST(FeedText, ReadsEachFormOfAValue) {
  // `expect` turns the worked example's manifest into the one the edited feed should give. `from`
  // must occur in the fixture exactly as written here, because replaced() returns the text
  // unchanged when it finds nothing, and a form that expects no change would then pass untested.
  struct Form {
    const char* name;
    std::string from, to;
    std::function<void(Manifest&)> expect;
  };
  const auto same = [](Manifest&) {};
  const std::vector<Form> forms = {
      {"double-quoted version", "version: 2.14.0", R"(version: "2.14.0")", same},
      {"single-quoted version", "version: 2.14.0", "version: '2.14.0'", same},
      {"JSON escapes in a double-quoted address", "url: Talvo-2.14.0-arm64.dmg",
       R"(url: "Talvo-2.14.0\u002Darm64\u002edmg")", same},
      {"double-quoted digest", std::string(base64A), '"' + std::string(base64A) + '"', same},
      {"single-quoted size", "size: 148213376", "size: '148213376'", same},
      {"doubled quotes inside single quotes", "url: 'Talvo-2.14.0.dmg'",
       "url: 'Talvo-2.14.0.dmg?tag=''stable'''",
       [](Manifest& manifest) { manifest.artifacts[1].url += "?tag='stable'"; }},
      {"colons inside a plain value", "url: 'Talvo-2.14.0.dmg'",
       "url: https://downloads.talvo.example:443/desktop/mac/Talvo-2.14.0.dmg",
       [](Manifest& manifest) {
         manifest.artifacts[1].url =
             "https://downloads.talvo.example:443/desktop/mac/Talvo-2.14.0.dmg";
       }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto expected = workedExampleManifest();
    form.expect(expected);
    EXPECT_EQ(readUpdateFeed(replaced(workedExample(), form.from, form.to), config()), expected);
  }
}

TEST(FeedText, RefusesValuesThatNeedARealYAMLParserOrAreNotText) {
  // The first character picks the way a value is read. One that opens a YAML construct is refused
  // at once, and a single quote needs a separate closing one. A double quote hands the whole rest
  // of the line to the JSON reader, so a trailing comment, a lone surrogate or a raw tab is that
  // reader's error. Plain text is taken whole: " # stable" stays part of the version. D9 A2 is
  // U+0662, a digit outside ASCII.
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"!!str 2.14.0", "Unsupported YAML scalar"},
      {"&release 2.14.0", "Unsupported YAML scalar"},
      {"*release", "Unsupported YAML scalar"},
      {"[2.14.0]", "Unsupported YAML scalar"},
      {"{major: 2}", "Unsupported YAML scalar"},
      {"|", "Unsupported YAML scalar"},
      {">-", "Unsupported YAML scalar"},
      {"'", "Invalid YAML scalar"},
      {"'2.14.0", "Invalid YAML scalar"},
      {"''", "Invalid version"},
      {R"("2.14.0" # stable)", std::string(jsonReaderError)},
      {R"("2.14.0)", std::string(jsonReaderError)},
      {R"("\ud800")", std::string(jsonReaderError)},
      {"\"2.14.0\t\"", std::string(jsonReaderError)},
      // A line break that only an escape can carry into a value is still not part of a version.
      {R"("2.14.0\n")", "Invalid version"},
      {"2.14.0 # stable", "Invalid version"},
      {"\xD9\xA2.14.0", "Invalid version"},
  };
  for (const auto& [value, message] : versions) {
    SCOPED_TRACE(value);
    EXPECT_EQ(outcome(replaced(workedExample(), "version: 2.14.0", "version: " + value)), message);
  }
}

TEST(FeedText, ReadsSizesOnlyAsPlainDecimalNumbersInRange) {
  // The upper bound is exclusive: 19,999,999,999 is read and 20,000,000,000 is refused. Leading
  // zeros are no obstacle, even when they make the text longer than the 19 digits a 64-bit number
  // can have.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"1", 1},
      {"19999999999", 19'999'999'999},
      {"0005", 5},
      {"000000000000000000000000000148213376", 148213376},
  };
  for (const auto& [value, size] : accepted) {
    SCOPED_TRACE(value);
    const auto manifest =
        readUpdateFeed(replaced(workedExample(), "size: 148213376", "size: " + value), config());
    EXPECT_EQ(manifest.artifacts.at(0).sizeBytes, size);
    // The installed size is four times the download. At the upper end that is 79,999,999,996, so
    // both fields need more than 32 bits.
    EXPECT_EQ(manifest.artifacts.at(0).installedSizeBytes, 4 * size);
  }
  // 9223372036854775807 still fits in a signed 64-bit integer, but four times it does not, so
  // fitting is not enough and the range has to be checked as well. The quoted "5\n" holds a real
  // line break once its escape is decoded. The last two are the digit five as U+FF15 and U+0665.
  const std::vector<std::string> refused = {
      "0",
      "20000000000",
      "+5",
      "-5",
      "5.0",
      "1e9",
      "0x10",
      "5 bytes",
      "''",
      "9223372036854775807",
      "9223372036854775808",
      "99999999999999999999999",
      R"("5\n")",
      "\xEF\xBC\x95",
      "\xD9\xA5",
  };
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(outcome(replaced(workedExample(), "size: 148213376", "size: " + value)),
              "Invalid artifact size or hash");
  }
}

TEST(FeedText, ResolvesAddressesAgainstTheFeedsAddress) {
  // The feed's address ends in /desktop/mac/latest-mac.yml. Resolution drops the last segment,
  // which leaves /desktop/mac/, and a leading ".." takes off "mac" too. A reference starting with
  // "//" keeps only the https scheme. The www host is accepted because config() lists it as well.
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0-arm64.dmg"},
      {"../Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/desktop/Talvo-2.14.0-arm64.dmg"},
      {"/releases/2.14.0/Talvo-2.14.0-arm64.dmg",
       "https://downloads.talvo.example/releases/2.14.0/Talvo-2.14.0-arm64.dmg"},
      {"https://www.talvo.example/mirror/Talvo-2.14.0-arm64.dmg",
       "https://www.talvo.example/mirror/Talvo-2.14.0-arm64.dmg"},
      {"//www.talvo.example/Talvo-2.14.0-arm64.dmg",
       "https://www.talvo.example/Talvo-2.14.0-arm64.dmg"},
      // Kept as written: port and query survive; the query is not part of the file name.
      {"https://downloads.talvo.example:443/Talvo-2.14.0-arm64.dmg?build=7",
       "https://downloads.talvo.example:443/Talvo-2.14.0-arm64.dmg?build=7"},
      // The name is judged percent-decoded, the address kept encoded.
      {"Talvo-2.14.0%2Darm64.dmg",
       "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0%2Darm64.dmg"},
  };
  for (const auto& [reference, address] : addresses) {
    SCOPED_TRACE(reference);
    const auto manifest = readUpdateFeed(
        replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg", "url: " + reference), config());
    // This stops the test before the entries are indexed below.
    ASSERT_EQ(manifest.artifacts.size(), 2u);
    EXPECT_EQ(manifest.artifacts[0].arch, "arm64");
    EXPECT_EQ(manifest.artifacts[0].url, address);
  }
}

TEST(FeedText, RefusesAddressesThatAreNotURLReferences) {
  // A raw space, a percent sign without two hex digits, an unclosed bracket, a character outside
  // ASCII and a NUL. C3 A9 is well-formed UTF-8, so the encoding check lets it through and the
  // address check has to refuse it. The NUL arrives through a JSON escape.
  for (const std::string reference :
       {"Talvo 2.14.0-arm64.dmg", "Talvo-2.14.0-%zz.dmg", "https://[::1/Talvo-2.14.0-arm64.dmg",
        "Talvo-2.14.0-\xC3\xA9.dmg", R"("Talvo-2.14.0\u0000.dmg")"}) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(
        outcome(replaced(workedExample(), "url: Talvo-2.14.0-arm64.dmg", "url: " + reference)),
        "Invalid download URL");
  }
}

TEST(FeedText, AdmitsTheFeedsOwnAddressForEveryEntry) {
  // The entries are relative, so they take scheme, host and port from the channel address and are
  // refused along with it. The cases are no address at all, plain http, a host that only begins
  // with an allowed name, and a port other than 443.
  for (const std::string channel :
       {"", "http://downloads.talvo.example/desktop/mac/latest-mac.yml",
        "https://downloads.talvo.example.evil.example/desktop/mac/latest-mac.yml",
        "https://downloads.talvo.example:8443/desktop/mac/latest-mac.yml"}) {
    SCOPED_TRACE(channel);
    auto configuration = config();
    configuration.channelURL = channel;
    EXPECT_EQ(outcome(workedExample(), configuration), "Untrusted download URL");
    // A feed that names no file never needs an address.
    EXPECT_EQ(outcome("version: 2.14.0\nfiles:\n", configuration),
              "No compatible release artifacts");
  }
}

TEST(FeedText, JSONReaderErrorPassesThroughUnwrapped) {
  // The version has an opening double quote and no closing one. outcome() folds every JSON
  // exception into one marker, so the exact type is checked here with a direct call.
  const auto feed = replaced(workedExample(), "version: 2.14.0", R"(version: "2.14.0)");
  EXPECT_THROW(readUpdateFeed(feed, config()), nlohmann::json::parse_error);
}

}  // namespace
