#include <gtest/gtest.h>

#include "Platform/Regex.hpp"

namespace {

using Platform::Regex;

struct Search {
  const char* pattern;
  std::string text;
  bool found;
};

class RegexSearch : public testing::TestWithParam<Search> {};

TEST_P(RegexSearch, UsesICUSemantics) {
  EXPECT_EQ(Regex(GetParam().pattern).search(GetParam().text), GetParam().found)
      << GetParam().pattern << " in [" << GetParam().text << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    testing::Values(Search{R"(^\d+\.\d+\.\d+$)", "1.2.3", true},
                    Search{R"(^\d+\.\d+\.\d+$)", "1.2.3\n", true},  // $ before a final break
                    Search{R"(^\d+\.\d+\.\d+$)", "1.2.3\n\n", false},
                    Search{R"(^\d+\.\d+\.\d+$)", "\xd9\xa1.2.3", true},  // any decimal digit
                    Search{R"(^\d+\.\d+\.\d+$)", "1x2.3", false}, Search{"^[0-9]+$", "0005", true},
                    Search{"^[0-9]+$", "+5", false},
                    Search{"bc", "abcd", true},  // searched anywhere unless anchored
                    Search{"^bc", "abcd", false}, Search{"a", std::string("x\0a", 3), true}));

TEST(Regex, EscapeMatchesTheLiteralOnly) {
  const std::string literal = R"(2.14.0+[x]*(y)?{1}|^$\/)";
  const Regex exact(std::string("^").append(Regex::escape(literal)).append("$"));
  EXPECT_TRUE(exact.search(literal));
  EXPECT_FALSE(exact.search("2x14.0+[x]*(y)?{1}|^$\\/"));
  EXPECT_FALSE(
      Regex("^Talvo-" + Regex::escape("2.14.0") + R"((-arm64)?\.dmg$)").search("Talvo-2a14b0.dmg"));
}

TEST(Regex, RefusesPatternsThatDoNotCompile) {
  for (const char* pattern : {"(", "[a-", "*", "a{2,1}"}) {
    EXPECT_THROW(Regex{pattern}, std::invalid_argument) << pattern;
  }
}

}  // namespace
