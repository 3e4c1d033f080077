// The plain shape tests against the regular expressions that state the same rules, over inputs
// chosen where the two could part: line terminators at the end, Unicode digits and spaces,
// lengths one off, ill-formed UTF-8.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/TextShapes.hpp"
#include "Platform/Regex.hpp"

namespace {

namespace Shapes = InstallerCore::TextShapes;

// What may follow or precede a shape: nothing, each line terminator, doubled and mixed ones,
// white space that is not a terminator, a letter, and broken UTF-8.
const std::vector<std::string> edges = {
    "",
    "\n",
    "\r",
    "\r\n",
    "\n\r",
    "\n\n",
    "\r\r",
    "\v",
    "\f",
    "\xc2\x85",
    "\xe2\x80\xa8",
    "\xe2\x80\xa9",
    "\xe2\x80\xa8\n",
    " ",
    "\t",
    "\xc2\xa0",
    "\xe3\x80\x80",
    " \n",
    "\t\r\n",
    "x",
    "\xff",
    "\xe2\x80",
    "\xc0\x8a",
    "\xed\xa0\x80",
    "\n ",
    "\xc2\x85\xc2\x85",
    std::string(1, '\0'),
};

// Builds the stem of a cached image name from one repeated character. `digit` may also be one the
// pattern refuses, such as 'A' or 'g'.
std::string hex(std::size_t count, char digit = 'a') {
  return std::string(count, digit);
}

// Pairs a hand-written test with the regular expression it must agree with. The pattern supplies
// the expected answer, so `cores` mixes texts that match with texts that don't and needs no
// verdict beside each.
struct Shape {
  const char* name;
  std::string pattern;
  std::function<bool(std::string_view)> plain;
  std::vector<std::string> cores;  // texts around which the edges are put
};

std::vector<Shape> shapes() {
  // The last lambda captures this by value, because the returned shapes outlive the function. In
  // the pattern it is escaped, so that its dots match only dots: unescaped, "Talvo-2x14.0.dmg"
  // would match.
  const std::string version = "2.14.0";
  // The cores sit next to each rule's limits. Stems of 63, 65, 127 and 129 characters are one off
  // the two permitted lengths, and 96 shows that these are two exact lengths and not a range.
  return {
      {"digits",
       "^[0-9]+$",
       [](std::string_view text) { return Shapes::isDigits(text); },
       {"0", "123", "0005", "+5", "-1", "1 2", "\xd9\xa1", "\xef\xbc\x91", "12a", ""}},
      {"cached image or validator",
       R"(^(?:[a-f0-9]{64}|[a-f0-9]{128})\.dmg(\.etag)?$)",
       [](std::string_view text) { return Shapes::isCachedImageName(text, true); },
       {hex(64) + ".dmg", hex(128) + ".dmg", hex(64) + ".dmg.etag", hex(128, '9') + ".dmg.etag",
        hex(63) + ".dmg", hex(65) + ".dmg", hex(127) + ".dmg", hex(129) + ".dmg", hex(96) + ".dmg",
        hex(64, 'A') + ".dmg", hex(64) + ".DMG", hex(64) + ".dmg.etag.etag", hex(64) + ".dmg.eta",
        hex(64) + "dmg", hex(64) + ".dmg\n.etag", ".dmg"}},
      {"cached image",
       R"(^(?:[a-f0-9]{64}|[a-f0-9]{128})\.dmg$)",
       [](std::string_view text) { return Shapes::isCachedImageName(text); },
       {hex(64) + ".dmg", hex(128) + ".dmg", hex(64) + ".dmg.etag", hex(65) + ".dmg",
        hex(64, 'g') + ".dmg"}},
      {"block map size",
       R"(^    blockMapSize: [0-9]+\s*$)",
       [](std::string_view text) { return Shapes::isBlockMapSizeLine(text); },
       {"    blockMapSize: 123", "    blockMapSize: 0  ", "    blockMapSize: 12\t\xe3\x80\x80",
        "    blockMapSize: ", "    blockMapSize:  1", "   blockMapSize: 1", "    blockMapSize: 1 2",
        "    blockMapSize: \xd9\xa1", "    blockmapsize: 1", "    blockMapSize: 1\v",
        "    blockMapSize: 1\xc2\x85"}},
      {"release image",
       "^Talvo-" + Platform::Regex::escape(version) + R"((-arm64)?\.dmg$)",
       [version](std::string_view text) { return Shapes::isReleaseImageName(text, version); },
       {"Talvo-2.14.0.dmg", "Talvo-2.14.0-arm64.dmg", "Talvo-2.14.0-arm64-arm64.dmg",
        "Talvo-2.14.0-x64.dmg", "Talvo-2.14.0.dmg.dmg", "talvo-2.14.0.dmg", "Talvo-2x14.0.dmg",
        "Talvo-2.14.00.dmg", "Talvo-2.14.0-arm64", "Talvo-.dmg"}},
  };
}

TEST(TextShapes, AgreeWithTheirPatternsAtEveryEdge) {
  for (const Shape& shape : shapes()) {
    const Platform::Regex pattern(shape.pattern);
    for (const std::string& core : shape.cores) {
      // A prefix can also complete a text: the block map core with three leading spaces gets its
      // fourth from " " and becomes a match. For the digits shape, 10 cores, 3 prefixes and 27
      // edges make 810 texts.
      for (const std::string& before : {std::string(), std::string(" "), std::string("\n")}) {
        for (const std::string& after : edges) {
          const std::string text = before + core + after;
          // Agreement is all that is required. Where `$` tolerates a line terminator at the end,
          // the plain test has to tolerate it too.
          EXPECT_EQ(shape.plain(text), pattern.search(text))
              << shape.name << ": [" << testing::PrintToString(text) << "]";
        }
      }
    }
  }
}

TEST(TextShapes, WhiteSpaceIsUnicodesForEveryCodePoint) {
  const Platform::Regex whiteSpace(R"(^\s$)");
  // Encodes one code point, since the pattern is given UTF-8 while isWhiteSpace takes the code
  // point itself. U+0085 takes the two-byte branch: C0 | 2 is C2 and 80 | 05 is 85. U+3000 takes
  // the next and becomes E3 80 80.
  auto utf8 = [](char32_t c) {
    std::string text;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    return text;
  };
  for (char32_t c = 0; c < 0x110000; ++c) {
    // Surrogates have no well-formed UTF-8, so the pattern can't be asked about them. That leaves
    // 1,112,064 code points to compare.
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const bool expected = whiteSpace.search(utf8(c));
    // Only a disagreement is reported, with its code point in hex, because the loop runs over a
    // million times.
    if (Shapes::isWhiteSpace(c) != expected) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
  }
}

// Whether a version is taken, by the rule the release model has always applied: the pattern
// `^\d+\.\d+\.\d+$` (any Unicode digit, a final line terminator), then exactly three pieces of
// ASCII digits that fit in 64 bits.
bool acceptedByPatternAndPieces(const std::string& version) {
  // Compiled once, because the test below calls this function for 20 cores with 27 endings each,
  // 540 times in all.
  static const Platform::Regex pattern(R"(^\d+\.\d+\.\d+$)");
  if (!pattern.search(version)) {
    return false;
  }
  int pieces = 0;
  std::size_t start = 0;
  // The `<=` lets an empty piece after a final dot be examined too. In "1.2.3" the pieces start at
  // 0, 2 and 4, and the next start, 6, ends the loop.
  while (start <= version.size()) {
    auto end = version.find('.', start);
    if (end == std::string::npos) {
      end = version.size();
    }
    const std::string_view piece(version.data() + start, end - start);
    std::int64_t value = 0;
    auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars takes neither a leading "+" nor white space, but it does take "-", hence the last
    // condition. Comparing `rest` with the end refuses leftovers: "1.2.3\n" may pass the pattern,
    // but its last piece "3\n" is not used up, so only two pieces count. 9223372036854775807 is
    // taken, while one more is out of range. Testing for an empty piece first keeps front() from
    // being called on one.
    if (!piece.empty() && error == std::errc() && rest == piece.data() + piece.size() &&
        piece.front() != '-') {
      ++pieces;
    }
    start = end + 1;
  }
  return pieces == 3;
}

TEST(TextShapes, VersionsAreTakenAsByTheirPattern) {
  const std::vector<std::string> cores = {"1.2.3",
                                          "01.2.3",
                                          "0.0.0",
                                          "1.2",
                                          "1.2.3.4",
                                          "1..3",
                                          ".1.2.3",
                                          "1.2.3.",
                                          "-1.2.3",
                                          "+1.2.3",
                                          "1.-2.3",
                                          "1.2.a",
                                          "1 .2.3",
                                          "1.2.99999999999999999999",
                                          "9223372036854775807.0.0",
                                          "9223372036854775808.0.0",
                                          "\xd9\xa1.\xd9\xa2.\xd9\xa3",
                                          "\xef\xbc\x91.2.3",
                                          "1.2.\xd9\xa3",
                                          ""};
  for (const std::string& core : cores) {
    for (const std::string& after : edges) {
      const std::string version = core + after;
      bool taken = true;
      try {
        // Only whether this throws matters, so the result is dropped. With the same text on both
        // sides, neither argument can be refused on account of the other. An exception of another
        // type is not caught here and fails the test.
        InstallerCore::compareVersion(version, version);
      } catch (const InstallerCore::InstallerError&) {
        taken = false;
      }
      EXPECT_EQ(taken, acceptedByPatternAndPieces(version))
          << "[" << testing::PrintToString(version) << "]";
    }
  }
}

}  // namespace
