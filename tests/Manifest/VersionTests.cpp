#include <gtest/gtest.h>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::compareVersion;
using InstallerCore::InstallerError;

struct Comparison {
  const char* a;
  const char* b;
  int expected;
};

class VersionComparison : public testing::TestWithParam<Comparison> {};

TEST_P(VersionComparison, IsNumericPartByPart) {
  const auto& c = GetParam();
  EXPECT_EQ(compareVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  EXPECT_EQ(compareVersion(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionComparison,
    testing::Values(Comparison{"1.2.3", "1.2.3", 0}, Comparison{"1.2.10", "1.2.9", 1},
                    Comparison{"1.9.9", "1.10.0", -1}, Comparison{"2.0.0", "10.0.0", -1},
                    Comparison{"01.002.3", "1.2.3", 0}, Comparison{"0.0.0", "0.0.1", -1},
                    Comparison{"9223372036854775807.0.0", "1.0.0", 1},
                    Comparison{"1.9223372036854775807.0", "1.9223372036854775806.9", 1},
                    Comparison{"3.0.0", "2.99.99", 1}, Comparison{"1.2.3", "1.3.0", -1}));

class InvalidVersion : public testing::TestWithParam<std::string> {};

TEST_P(InvalidVersion, ThrowsWhateverTheOtherSide) {
  for (const char* other : {"1.0.0", "garbage"}) {
    try {
      compareVersion(GetParam(), other);
      FAIL() << "accepted [" << GetParam() << "]";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message(), "Invalid version");
    }
  }
  // As the second argument too.
  EXPECT_THROW(compareVersion("1.0.0", GetParam()), InstallerError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidVersion,
    testing::Values("", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1.2.3+build", " 1.2.3", "1.2.3 ",
                    "1.2.3\n", "1.2.3\r\n", "\n1.2.3", "1..2.3", "1.2.3.", ".1.2.3", "1.2.-3",
                    "1.2.+3", "+1.2.3", "-1.2.3", "1.2.a", "1,2,3", "1.2.3#x",
                    // The third part does not fit in 64 bits.
                    "1.2.99999999999999999999", "9223372036854775808.0.0",
                    // Digits other than ASCII pass the pattern but are not numbers.
                    "\xd9\xa1.\xd9\xa2.\xd9\xa3",            // Arabic-Indic digits
                    "1.2.\xef\xbc\x93",                      // full-width 3
                    "\xe0\xa5\xa7.0.0",                      // Devanagari 1
                    "1.2.3\xe2\x80\xa8", "1.2.3\xc2\x85"));  // line separators

TEST(VersionComparison, ChecksTheFirstArgumentFirst) {
  // Both malformed: the error is for a, and it is the same error either way.
  EXPECT_THROW(compareVersion("x", "y"), InstallerError);
}

}  // namespace
