/*
 * Checks that property lists survive writing and parsing in XML and binary form, that lookups
 * answer by type, and that malformed, too deeply nested or NUL-carrying data ends in a
 * PropertyListError. One sample value feeds the round trip, the accessors and the reading from
 * disk. Reading keeps two failures apart: a filesystem_error carries the errno when the file
 * cannot be read, and a PropertyListError means that its content is no list. GoogleTest finds
 * PrintTo through the namespace of its argument, so failed comparisons show XML.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"
#include "support/HostileFiles.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"
#include "support/Tools.hpp"

using Platform::PropertyList;
using Platform::PropertyListError;

namespace {}  // namespace

namespace Platform {
// Readable failures: a property list prints as its XML.
void PrintTo(const PropertyList& list, std::ostream* stream) {
  // xml() throws for a list it cannot write, such as one with a NUL in a string. Letting that
  // escape would lose the failure message being printed.
  try {
    *stream << list.xml();
  } catch (const std::exception& error) {
    *stream << "<unprintable: " << error.what() << ">";
  }
}
}  // namespace Platform

namespace {

PropertyList sample() {
  using namespace std::chrono;
  // The values are chosen to come back exactly. 0.25 has an exact binary form, the date falls on a
  // whole second because XML dates carry no fractions, and the data gets an explicit length
  // because it begins with a NUL. The name holds characters that XML must escape, and the list
  // holds empty containers.
  return PropertyList(PropertyList::Dictionary{
      {"name", "Talvo & <friends>"},
      {"count", 42},
      {"negative", -7},
      {"ratio", 0.25},
      {"enabled", true},
      {"blob", PropertyList::Data{std::string("\0\x01\xff", 3)}},
      {"when", PropertyList::Date{system_clock::time_point(seconds(1700000000))}},
      {"list", PropertyList::Array{"a", PropertyList::Array{}, PropertyList::Dictionary{}}},
      {"nested", PropertyList::Dictionary{{"deeper", PropertyList::Dictionary{{"x", "y"}}}}},
      {"unicode", "日本語 — ümlaut"},
  });
}

TEST(PropertyList, RoundTripsThroughXMLAndBinary) {
  auto original = sample();
  auto xml = original.xml();
  EXPECT_NE(xml.find("<?xml"), std::string::npos);
  EXPECT_NE(xml.find("Talvo &amp; &lt;friends&gt;"), std::string::npos);
  // parse is not told the format; the same call takes the XML here and the binary form below.
  EXPECT_EQ(PropertyList::parse(xml), original);
  auto binary = original.binary();
  EXPECT_EQ(binary.substr(0, 8), "bplist00");
  EXPECT_EQ(PropertyList::parse(binary), original);
}

TEST(PropertyList, AccessorsAnswerOnlyForTheirOwnType) {
  auto list = sample();
  // The accessors return null for another type, so ASSERT guards the pointers that are
  // dereferenced later and ends the test first.
  ASSERT_NE(list.dictionary(), nullptr);
  EXPECT_EQ(list.array(), nullptr);
  EXPECT_EQ(list.string(), nullptr);
  ASSERT_NE(list.string("name"), nullptr);
  EXPECT_EQ(*list.string("name"), "Talvo & <friends>");
  EXPECT_EQ(list.string("count"), nullptr);  // an integer, not a string
  EXPECT_EQ(list.string("missing"), nullptr);
  EXPECT_EQ(list.array("name"), nullptr);
  ASSERT_NE(list.array("list"), nullptr);
  EXPECT_EQ(list.array("list")->size(), 3U);
  ASSERT_NE(list.value("negative"), nullptr);
  ASSERT_NE(list.value("negative")->integer(), nullptr);
  EXPECT_EQ(*list.value("negative")->integer(), -7);
  // Numbers are not converted: 42 was stored as an integer and has no real value, just as a
  // boolean below has no integer value.
  EXPECT_EQ(list.value("count")->real(), nullptr);
  EXPECT_EQ(list.value("enabled")->integer(), nullptr);
  // Lookups on something that is not a dictionary find nothing rather than failing.
  PropertyList text("plain");
  EXPECT_EQ(text.value("name"), nullptr);
  EXPECT_EQ(text.string("name"), nullptr);
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList) {
  // The last entry needs its length of 16: taken as a plain literal it would end at the first NUL
  // and repeat the header-only case.
  const std::string cases[] = {
      "",
      "garbage",
      "<plist><dict><key>a</key><string>x</string>",                             // unterminated
      "<plist><dict><key>a</key><key>b</key><string>x</string></dict></plist>",  // key, key
      "bplist00",                                                                // header only
      std::string("bplist00\0\0\0\0\0\0\0\0", 16),
  };
  for (const auto& bytes : cases) {
    EXPECT_THROW(PropertyList::parse(bytes), PropertyListError) << bytes;
  }
}

TEST(PropertyList, RefusesTreesNestedTooDeeply) {
  std::string xml = "<plist>";
  // The arrays are balanced and otherwise well formed, so the depth is what gets the list refused.
  // The test shows that 300 levels are too many, not where the limit lies.
  for (int i = 0; i < 300; ++i) {
    xml += "<array>";
  }
  for (int i = 0; i < 300; ++i) {
    xml += "</array>";
  }
  xml += "</plist>";
  EXPECT_THROW(PropertyList::parse(xml), PropertyListError);
}

TEST(PropertyList, RefusesToWriteANulInsideAString) {
  // The length of 3 keeps the NUL in the string. Passed on as a C string, the value would be cut
  // to "a" without notice; the writer has to refuse it instead.
  PropertyList withNul(PropertyList::Dictionary{{"k", std::string("a\0b", 3)}});
  EXPECT_THROW(withNul.xml(), PropertyListError);
  PropertyList nulKey(PropertyList::Dictionary{{std::string("k\0", 2), "v"}});
  EXPECT_THROW(nulKey.binary(), PropertyListError);
}

// A binary list can carry a NUL inside a key or string, which libplist would abort the process
// on when the key is read: such a list is refused as not a property list.
TEST(PropertyList, RefusesABinaryListWithANulInsideAKeyOrString) {
  // The replacement has the same length as the marker, as in "keyname" and "key\0ame" with 7 bytes
  // each. The lengths and offsets stored in the binary list therefore stay right, and the NUL is
  // the one thing wrong with it.
  auto patched = [](std::string bytes, const std::string& from, const std::string& to) {
    auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << "marker not written";
    return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
  };
  // The euro sign forces the second string into UTF-16, where "ab" is stored as \0a\0b. The third
  // patch clears the letter's byte, which makes a NUL character of two zero bytes.
  const std::string binary =
      PropertyList(PropertyList::Dictionary{{"keyname", "value"}, {"other", "ab\u20ac"}}).binary();
  // The unpatched list parses, so the refusals below come from the patches.
  EXPECT_EQ(*PropertyList::parse(binary).string("keyname"), "value");
  const std::string cases[] = {
      patched(binary, "keyname", std::string("key\0ame", 7)),
      patched(binary, "value", std::string("va\0ue", 5)),
      patched(binary, std::string("\0a\0b", 4), std::string("\0\0\0b", 4)),  // UTF-16
  };
  for (const auto& bytes : cases) {
    EXPECT_THROW(PropertyList::parse(bytes), PropertyListError);
  }
}

TEST(PropertyList, ReadReportsFileErrorsWithTheirErrno) {
  TalvoTest::TemporaryDirectory directory;
  try {
    PropertyList::read(directory / "missing.plist");
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  try {
    PropertyList::read(directory.path());
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::is_a_directory);
  }
  TalvoTest::createFile(directory / "bad.plist", "not a plist");
  EXPECT_THROW(PropertyList::read(directory / "bad.plist"), PropertyListError);
  TalvoTest::createFile(directory / "good.plist", sample().xml());
  EXPECT_EQ(PropertyList::read(directory / "good.plist"), sample());
  const auto size = sample().xml().size();
  try {
    // One byte less than the file's size is enough for the refusal, and it is a file error rather
    // than a PropertyListError.
    PropertyList::read(directory / "good.plist", size - 1);
    FAIL() << "no error";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
  // Every planted file is refused by the bounded read, by default within a mebibyte.
  for (const auto& hostile : TalvoTest::hostileFiles()) {
    const auto at = directory / TalvoTest::testName(hostile.name);
    hostile.plant(at);
    try {
      PropertyList::read(at);
      // FAIL would leave the test at the first file that was wrongly accepted; ADD_FAILURE records
      // it and goes on to the next.
      ADD_FAILURE() << hostile.name << ": no error";
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.code(), hostile.refusal) << hostile.name;
    }
  }
}

}  // namespace
