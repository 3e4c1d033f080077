/*
 * Checks which text and which writing direction InstallerLocalization gives for a catalog and a
 * list of preferred languages. The built-in English table is both tested by itself and used as the
 * expected result wherever the catalog has no entry. The fallback tests share one partly filled
 * catalog and follow a key from the chosen language to "en-US" and then to the built-in text. The
 * direction tests use catalogs without texts, since only the language tag matters there.
 */
#include <gtest/gtest.h>

#include "InstallerCore/Localization.hpp"
#include "support/TestNames.hpp"

using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;
using InstallerCore::rawValue;

namespace {

// The built-in texts, character for character ("\u2026" is the one-character ellipsis).
const std::map<InstallerMessage, std::string> builtInEnglish{
    {InstallerMessage::checking, "Checking release\u2026"},
    {InstallerMessage::downloading, "Downloading Talvo\u2026"},
    {InstallerMessage::verifying, "Verifying application\u2026"},
    {InstallerMessage::installing, "Installing Talvo\u2026"},
    {InstallerMessage::installed, "Talvo is installed."},
    {InstallerMessage::opening, "Opening Talvo\u2026"},
    {InstallerMessage::saving, "Saving download progress\u2026"},
    {InstallerMessage::paused, "Download paused."},
    {InstallerMessage::network_error, "Unable to download Talvo. Check your connection and retry."},
    {InstallerMessage::disk_error, "Not enough disk space. Free up space and retry."},
    {InstallerMessage::permission_error,
     "Unable to write to Applications. Check folder permissions and retry."},
    {InstallerMessage::verification_error,
     "Unable to verify the installer or application. Download the installer again."},
    {InstallerMessage::unsupported_error, "This Mac or macOS version is not supported."},
    {InstallerMessage::running_error,
     "Talvo is running. Save your work and quit Talvo, then click Retry to continue installing."},
    {InstallerMessage::launch_error, "Unable to open Talvo. Please retry."},
    {InstallerMessage::generic_error, "Unable to continue. Please retry."},
    {InstallerMessage::retry, "Retry"},
};

// German is preferred but the catalog is empty, so no German text can be found and each message
// has to come from the built-in table.
TEST(BuiltInEnglish, EveryMessageHasItsExactText) {
  InstallerLocalization localization({}, {"de-DE"});
  // Stops the test if the table above and the list of messages differ in size, for instance after
  // a message was added to only one of them. The lookup with at() below would throw on a message
  // missing from the table.
  ASSERT_EQ(builtInEnglish.size(), InstallerCore::allInstallerMessages().size());
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    EXPECT_EQ(localization.text(message), builtInEnglish.at(message)) << rawValue(message);
  }
}

// Looks for three dots anywhere, but counts the ellipsis only at the end of a text.
TEST(BuiltInEnglish, UsesTheEllipsisCharacterNotThreeDots) {
  InstallerLocalization localization({}, {});
  int ellipses = 0;
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string text = localization.text(message);
    EXPECT_EQ(text.find("..."), std::string::npos) << text;
    ellipses += text.ends_with("\u2026") ? 1 : 0;
  }
  // The six are checking, downloading, verifying, installing, opening and saving. A new progress
  // text that ends in an ellipsis changes this number.
  EXPECT_EQ(ellipses, 6);
}

// Where each text comes from when the chosen language has some keys, "en-US" others, and the
// built-in table the rest.
enum class Source { chosenLanguage, catalogEnglish, builtIn };

// Names the place a text should come from rather than the text itself, which the test looks up
// there.
struct FallbackCase {
  InstallerMessage message;
  Source source;
};

void PrintTo(const FallbackCase& c, std::ostream* out) {
  *out << rawValue(c.message);
}

class FallbackPerKey : public testing::TestWithParam<FallbackCase> {};

// Keys present in both German and English have different texts, so a result shows which place it
// came from. Retry, checking and paused are in both, disk_error is in English only, opening is in
// French only, and network_error is in none.
InstallerLocalization::Catalog partialCatalog() {
  return {
      {"de-DE",
       {{"common_retry", "Wiederholen"},
        {"desktop_installer_checking", "Version wird geprüft\u2026"},
        // An empty translation is still a translation.
        {"desktop_installer_paused", ""}}},
      {"en-US",
       {{"common_retry", "Try again"},
        {"desktop_installer_disk_error", "Disk full."},
        {"desktop_installer_checking", "Looking for the release\u2026"},
        {"desktop_installer_paused", "Paused."}}},
      // Another language's texts never stand in.
      {"fr-FR", {{"desktop_installer_opening", "Ouverture de Talvo\u2026"}}},
  };
}

// Prefers "de-CH", which the catalog lacks, so the lookup also depends on the match to "de-DE".
TEST_P(FallbackPerKey, TakesTheTextFromTheFirstPlaceThatHasIt) {
  const FallbackCase& c = GetParam();
  const InstallerLocalization::Catalog catalog = partialCatalog();
  InstallerLocalization german(catalog, {"de-CH"});
  // The expected texts below assume German was chosen; with another language they would mean
  // nothing, so the test stops here.
  ASSERT_EQ(german.language(), "de-DE");
  // The catalog uses the raw value of a message as its key, for example "common_retry" for retry.
  // A case that names the wrong source makes at() throw, which fails the test.
  const std::string key = rawValue(c.message);
  switch (c.source) {
    case Source::chosenLanguage:
      EXPECT_EQ(german.text(c.message), catalog.at("de-DE").at(key));
      break;
    case Source::catalogEnglish:
      EXPECT_EQ(german.text(c.message), catalog.at("en-US").at(key));
      break;
    case Source::builtIn:
      EXPECT_EQ(german.text(c.message), builtInEnglish.at(c.message));
      break;
  }
}

// The opening case is the one that guards against borrowing from French: its key exists under
// "fr-FR", yet the built-in text is expected.
INSTANTIATE_TEST_SUITE_P(
    , FallbackPerKey,
    testing::Values(FallbackCase{InstallerMessage::retry, Source::chosenLanguage},
                    FallbackCase{InstallerMessage::checking, Source::chosenLanguage},
                    FallbackCase{InstallerMessage::paused, Source::chosenLanguage},
                    FallbackCase{InstallerMessage::disk_error, Source::catalogEnglish},
                    FallbackCase{InstallerMessage::opening, Source::builtIn},
                    FallbackCase{InstallerMessage::network_error, Source::builtIn}),
    [](const testing::TestParamInfo<FallbackCase>& info) { return rawValue(info.param.message); });

// An empty string counts as found. Treating it as missing would give "Paused." from the English
// entries.
TEST(Fallback, EmptyTranslationIsReturnedUnchanged) {
  InstallerLocalization german(partialCatalog(), {"de-DE"});
  EXPECT_EQ(german.text(InstallerMessage::paused), "");
}

// No entry matches Japanese, so the language becomes "en-US", and the catalog's "Try again" goes
// before the built-in "Retry".
TEST(Fallback, DefaultLanguageUsesTheCatalogsEnglishFirst) {
  InstallerLocalization english(partialCatalog(), {"ja-JP"});
  ASSERT_EQ(english.language(), "en-US");
  EXPECT_EQ(english.text(InstallerMessage::retry), "Try again");
  EXPECT_EQ(english.text(InstallerMessage::opening), builtInEnglish.at(InstallerMessage::opening));
}

// The language is reported as "en-US" even though this catalog has no such entry, and the German
// "Wiederholen" is not used for a Swedish user.
TEST(Fallback, CatalogWithoutEnglishFallsBackToBuiltIn) {
  InstallerLocalization::Catalog catalog{{"de-DE", {{"common_retry", "Wiederholen"}}}};
  InstallerLocalization german(catalog, {"de-DE"});
  EXPECT_EQ(german.text(InstallerMessage::retry), "Wiederholen");
  EXPECT_EQ(german.text(InstallerMessage::checking), builtInEnglish.at(InstallerMessage::checking));
  InstallerLocalization unmatched(catalog, {"sv-SE"});
  EXPECT_EQ(unmatched.language(), "en-US");
  EXPECT_EQ(unmatched.text(InstallerMessage::retry), "Retry");
}

// The real key is "common_retry". Both keys here resemble it, so a lookup by a guessed or
// shortened name would return "Falsch".
TEST(Fallback, KeysThatAreNoMessageAreIgnored) {
  InstallerLocalization::Catalog catalog{
      {"de-DE", {{"desktop_installer_retry", "Falsch"}, {"retry", "Falsch"}}}};
  EXPECT_EQ(InstallerLocalization(catalog, {"de-DE"}).text(InstallerMessage::retry), "Retry");
}

struct DirectionCase {
  const char* language;
  bool rightToLeft;
};

void PrintTo(const DirectionCase& c, std::ostream* out) {
  *out << c.language;
}

class DirectionByLanguage : public testing::TestWithParam<DirectionCase> {};

// An entry without texts is enough for a language to be chosen. The assertion on the language
// comes first, because a fallback to "en-US" would make the left-to-right cases pass for the wrong
// reason.
TEST_P(DirectionByLanguage, OnlySaudiArabicAndIranianPersianAreRightToLeft) {
  const DirectionCase& c = GetParam();
  InstallerLocalization::Catalog catalog{{c.language, {}}};
  InstallerLocalization localization(catalog, {c.language});
  ASSERT_EQ(localization.language(), c.language);
  EXPECT_EQ(localization.isRTL(), c.rightToLeft);
}

// The tag is compared whole and with its case: "ar" without a region and "AR-SA" in capitals both
// expect left-to-right.
INSTANTIATE_TEST_SUITE_P(, DirectionByLanguage,
                         testing::Values(DirectionCase{"ar-SA", true}, DirectionCase{"fa-IR", true},
                                         DirectionCase{"ar-EG", false},
                                         DirectionCase{"he-IL", false},
                                         DirectionCase{"fa-AF", false}, DirectionCase{"ar", false},
                                         DirectionCase{"AR-SA", false},
                                         DirectionCase{"en-US", false}),
                         [](const testing::TestParamInfo<DirectionCase>& info) {
                           return TalvoTest::testName(info.param.language);
                         });

// Direction follows the language chosen, not the one asked for: with an empty catalog "ar-SA"
// cannot be chosen.
TEST(Direction, DefaultLanguageIsLeftToRight) {
  EXPECT_FALSE(InstallerLocalization({}, {"ar-SA"}).isRTL());
}

}  // namespace
