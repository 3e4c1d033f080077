/*
 * Pins down which requirement texts CS::createRequirement accepts and what it makes of them. One
 * table pairs each text with the clauses it must parse into, in order; the other holds texts that
 * must give requirementInvalid and no value. Each row runs as its own parameterized test.
 */
#include <gtest/gtest.h>

#include "Platform/CodeSigning.hpp"

namespace {

namespace CS = Platform::CodeSigning;
using Kind = CS::Requirement::Kind;

struct Compiles {
  const char* text;
  std::vector<CS::Requirement::Clause> clauses;
};

class RequirementCompiles : public testing::TestWithParam<Compiles> {};

TEST_P(RequirementCompiles, IntoItsClauses) {
  auto result = CS::createRequirement(GetParam().text);
  ASSERT_EQ(result.status, CS::success) << GetParam().text;
  ASSERT_TRUE(result.value);
  const auto& clauses = result.value->clauses();
  // Stops the test on a mismatch, as the loop below indexes both lists with one counter.
  ASSERT_EQ(clauses.size(), GetParam().clauses.size());
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    EXPECT_EQ(clauses[i].kind, GetParam().clauses[i].kind) << i;
    EXPECT_EQ(clauses[i].value, GetParam().clauses[i].value) << i;
  }
}

// Spaces, tabs and newlines may be added around tokens or left out beside a quote or bracket. Two
// clauses of one kind both stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementCompiles,
    testing::Values(
        Compiles{"anchor apple generic and identifier \"com.example.talvo\" and certificate "
                 "leaf[subject.OU] = \"ABCDE12345\"",
                 {{Kind::anchorAppleGeneric, ""},
                  {Kind::identifier, "com.example.talvo"},
                  {Kind::leafSubjectOU, "ABCDE12345"}}},
        Compiles{"anchor apple generic", {{Kind::anchorAppleGeneric, ""}}},
        Compiles{"identifier \"a b\"", {{Kind::identifier, "a b"}}},
        Compiles{"  certificate\tleaf [ subject.OU ]=\"T\"\n", {{Kind::leafSubjectOU, "T"}}},
        Compiles{"identifier \"x\"and identifier \"y\"",
                 {{Kind::identifier, "x"}, {Kind::identifier, "y"}}}));

class RequirementRefused : public testing::TestWithParam<const char*> {};

TEST_P(RequirementRefused, WithTheInvalidStatus) {
  auto result = CS::createRequirement(GetParam());
  EXPECT_EQ(result.status, CS::requirementInvalid) << GetParam();
  EXPECT_FALSE(result.value);
}

// Keywords are case-sensitive, and a quoted value admits neither a backslash escape nor a raw
// newline. An identifier clause takes no equals sign, while the certificate clause needs one.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementRefused,
    testing::Values(
        // A stray quote in the identifier, as a bundle identifier with a quote would produce.
        "anchor apple generic and identifier \"com.exa\"mple\" and certificate leaf[subject.OU] "
        "= \"ABCDE12345\"",
        "identifier \"unterminated", "", "   ", "and", "anchor apple generic and", "anchor apple",
        "anchor generic", "identifier com.example.talvo", "identifier = \"com.example\"",
        "identifier \"a\" or identifier \"b\"", "(identifier \"a\")", "!identifier \"a\"",
        "certificate leaf[subject.CN] = \"x\"", "certificate root[subject.OU] = \"x\"",
        "certificate leaf[subject.OU] \"x\"", "certificate leaf[subject.OU] = x",
        "identifier \"a\\\"b\"", "identifier \"a\nb\"", "Anchor apple generic",
        "anchor apple generic AND identifier \"a\"", "identifier \"a\" identifier \"b\""));

TEST(RequirementRefused, TextWithAnEmbeddedNul) {
  // All 16 characters are counted, because construction from a plain C string would stop at the
  // NUL and leave an unterminated quote, which is refused for another reason.
  std::string text("identifier \"a\0b\"", 16);
  EXPECT_EQ(CS::createRequirement(text).status, CS::requirementInvalid);
}

}  // namespace
