/*
 * Checks the translation file itself rather than the code that uses it. The JSON is parsed once
 * and shared; the first tests compare its structure, languages and keys with what the installer's
 * reader and message list expect. A parameterised suite then applies the same text rules to each
 * required language, often taking the built-in English text as the model. The last tests cover
 * typography that belongs to particular languages, and the folder name in the permission message.
 */
#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "InstallerCore/Localization.hpp"
#include "support/TestNames.hpp"

using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;
using InstallerCore::rawValue;

namespace {

// Points into the source tree, so the tests read the file as it is edited there.
const std::filesystem::path shippedFile =
    std::filesystem::path(TALVO_SOURCE_DIR) / "Resources" / "installer-locales.json";

// Each entry must exist in the file and gets its own run of the ShippedText suite. A language
// added to the file but not here has its keys checked, but not its texts.
const std::vector<std::string> requiredLanguages{
    "ar-SA", "de-DE", "en-US", "es-ES", "fa-IR", "fr-FR", "hi-IN", "id-ID",
    "it-IT", "ja-JP", "ko-KR", "nl-NL", "pl-PL", "pt-BR", "pt-PT", "ru-RU",
    "sv-SE", "th-TH", "tr-TR", "uk-UA", "vi-VN", "zh-CN", "zh-TW"};

// Three bytes in UTF-8. The searches in these tests compare bytes, which works because the JSON
// strings are UTF-8 as well.
const std::string ellipsis = "\u2026";

// A file that cannot be opened gives an empty string, not an error; parsing that string then
// throws.
std::string fileContents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Parsed independently of the installer's own reader, so that a fault there cannot hide one here.
const nlohmann::json& shippedJSON() {
  // Parsed on the first call and kept for the whole run. If parsing throws, the variable stays
  // uninitialised and the next call tries again.
  static const nlohmann::json document = nlohmann::json::parse(fileContents(shippedFile));
  return document;
}

// With no catalog and no preferences the language is the default and the texts are the built-in
// ones, so this does not depend on the file under test.
std::string english(InstallerMessage message) {
  return InstallerLocalization({}, {}).text(message);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moves on by one byte after a hit, so overlapping hits count too: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The space a text takes in the status line, in units of an average Latin letter: East Asian wide
// characters count twice, combining marks and invisible format characters not at all.
int displayWidth(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  int width = 0;
  // Steps by code point, so a character stored as a surrogate pair is measured once.
  for (int32_t i = 0; i < unicode.length(); i = unicode.moveIndex32(i, 1)) {
    UChar32 c = unicode.char32At(i);
    int8_t category = u_charType(c);
    // Spacing combining marks, such as many Devanagari vowel signs, are not in this list and count
    // as one.
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
        category == U_FORMAT_CHAR) {
      continue;
    }
    int eastAsian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    // Characters of ambiguous width count as one. Two Chinese characters and an ellipsis give 2 +
    // 2 + 1 = 5.
    width += (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH) ? 2 : 1;
  }
  return width;
}

bool isProgressStatus(InstallerMessage message) {
  // Relies on the declaration order of the enumeration: everything up to and including saving
  // counts as progress. A message inserted before it gets the progress limit in the width test.
  return message <= InstallerMessage::saving;
}

TEST(ShippedCatalog, IsAnObjectOfObjectsOfStrings) {
  const nlohmann::json& document = shippedJSON();
  ASSERT_TRUE(document.is_object());
  for (const auto& [language, texts] : document.items()) {
    // An assertion rather than an expectation, because the inner loop needs an object to walk
    // through.
    ASSERT_TRUE(texts.is_object()) << language;
    for (const auto& [key, text] : texts.items()) {
      EXPECT_TRUE(text.is_string()) << language << " " << key;
    }
  }
}

TEST(ShippedCatalog, InstallersOwnReaderAcceptsIt) {
  const InstallerLocalization::Catalog catalog = InstallerLocalization::readCatalog(shippedFile);
  EXPECT_EQ(catalog.size(), shippedJSON().size());
  // Turning the catalog back into JSON compares every language, key and text at once; the order of
  // keys does not matter.
  EXPECT_EQ(nlohmann::json(catalog), shippedJSON());
}

TEST(ShippedCatalog, HasEveryRequiredLanguageWithExactlyTheSeventeenKeys) {
  for (const std::string& language : requiredLanguages) {
    ASSERT_TRUE(shippedJSON().contains(language)) << language;
  }
  // Goes through all languages in the file, not just the required ones. Comparing whole sets
  // catches a missing key as well as a surplus or misspelled one.
  for (const auto& [language, texts] : shippedJSON().items()) {
    std::set<std::string> keys;
    for (const auto& entry : texts.items()) {
      keys.insert(entry.key());
    }
    std::set<std::string> expected;
    for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
      expected.insert(rawValue(message));
    }
    EXPECT_EQ(keys, expected) << language;
  }
}

TEST(ShippedCatalog, EveryLanguageIsChosenByItsOwnName) {
  const InstallerLocalization::Catalog catalog = InstallerLocalization::readCatalog(shippedFile);
  for (const std::string& language : requiredLanguages) {
    // Uses the real catalog, so a language with close relatives, such as "pt-PT" beside "pt-BR",
    // must still be found by its exact name.
    EXPECT_EQ(InstallerLocalization(catalog, {language}).language(), language);
  }
}

TEST(ShippedCatalog, AmericanEnglishEqualsTheBuiltInTexts) {
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    // Keeps the two copies of the English texts equal: whoever changes one must change the other.
    EXPECT_EQ(shippedJSON().at("en-US").at(rawValue(message)).get<std::string>(), english(message));
  }
}

// Checks that hold for every text of every language.
class ShippedText : public testing::TestWithParam<std::string> {
 protected:
  // Uses at() because it throws on a missing language or key, which fails the test; operator[] on
  // a const JSON object requires the key to exist.
  std::string text(InstallerMessage message) const {
    return shippedJSON().at(GetParam()).at(rawValue(message)).get<std::string>();
  }
};

TEST_P(ShippedText, IsNonEmptyWellFormedAndNormalised) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string value = text(message);
    SCOPED_TRACE(rawValue(message) + ": " + value);
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(value.find_first_of("\n\t\r"), std::string::npos);
    EXPECT_FALSE(value.starts_with(" "));
    EXPECT_FALSE(value.ends_with(" "));
    EXPECT_EQ(value.find("  "), std::string::npos);
    // An accented letter must be one code point where Unicode has one: U+00E9 passes, "e" followed
    // by U+0301 does not.
    EXPECT_TRUE(nfc->isNormalized(icu::UnicodeString::fromUTF8(value), status));
  }
}

TEST_P(ShippedText, KeepsTheProductNameWhereverEnglishHasIt) {
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string value = text(message);
    // Works in one direction only: a translation may use the name where English does not.
    if (english(message).find("Talvo") != std::string::npos) {
      EXPECT_NE(value.find("Talvo"), std::string::npos) << rawValue(message) << ": " << value;
    }
  }
}

TEST_P(ShippedText, EndsInTheEllipsisCharacterExactlyWhereEnglishDoes) {
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string value = text(message);
    SCOPED_TRACE(rawValue(message) + ": " + value);
    EXPECT_EQ(value.ends_with(ellipsis), english(message).ends_with(ellipsis));
    // The line above compares only the endings. The count also rules out a second ellipsis earlier
    // in the text.
    EXPECT_EQ(occurrences(value, ellipsis), english(message).ends_with(ellipsis) ? 1u : 0u);
    // Catches an ellipsis typed as three full stops; a single full stop is allowed.
    EXPECT_EQ(value.find(".."), std::string::npos);
  }
}

TEST_P(ShippedText, UsesTypographicQuotesOnly) {
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string value = text(message);
    // These are ASCII characters, whose bytes never occur inside a longer UTF-8 sequence, so a
    // bytewise search cannot hit half a letter.
    EXPECT_EQ(value.find_first_of("\"'`"), std::string::npos) << rawValue(message) << ": " << value;
  }
}

// An empty title would be found in any text; the test for non-empty texts covers that case.
TEST_P(ShippedText, RunningMessageNamesTheRetryButtonAsItIsTitled) {
  // The message tells the user to click the button, so it must use the button's own title.
  EXPECT_NE(text(InstallerMessage::running_error).find(text(InstallerMessage::retry)),
            std::string::npos)
      << text(InstallerMessage::running_error);
}

TEST_P(ShippedText, FitsTheStatusLineAndTheButton) {
  // The progress line holds one line of about 70 letters, the error line two lines of about 70
  // letters at a smaller size, the Retry button about 16.
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    const std::string value = text(message);
    // The button is tested first, then the progress messages; whatever remains is treated as an
    // error message. 140 is two lines of 70, while 60 leaves some room on a line of 70.
    const int limit = message == InstallerMessage::retry ? 16
                      : isProgressStatus(message)        ? 60
                                                         : 140;
    EXPECT_LE(displayWidth(value), limit) << rawValue(message) << ": " << value;
  }
}

INSTANTIATE_TEST_SUITE_P(, ShippedText, testing::ValuesIn(requiredLanguages),
                         [](const testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // language names contain hyphens.
                           return TalvoTest::testName(info.param);
                         });

std::string allTexts(const std::string& language) {
  std::string all;
  for (const auto& entry : shippedJSON().at(language).items()) {
    // The line break keeps a search from matching across the end of one text and the start of the
    // next.
    all += entry.value().get<std::string>() + "\n";
  }
  return all;
}

TEST(ShippedTypography, FrenchGuillemetsHoldNoBreakSpaces) {
  const std::string french = allTexts("fr-FR");
  const std::string noBreak = "\u00a0";
  // The longer pattern can occur at most as often as the mark alone, so equal counts mean that
  // every mark has its space. Three marks with only two spaces would give 3 against 2.
  EXPECT_EQ(occurrences(french, "\u00ab"), occurrences(french, "\u00ab" + noBreak));
  EXPECT_EQ(occurrences(french, "\u00bb"), occurrences(french, noBreak + "\u00bb"));
  // The spaces in these patterns are ordinary ones, where a line could break before the mark.
  for (const char* mark : {" ?", " !", " :", " ;", "\u00ab ", " \u00bb"}) {
    EXPECT_EQ(french.find(mark), std::string::npos) << mark;
  }
  // "l’application", never "l'application".
  EXPECT_NE(french.find("\u2019"), std::string::npos);
}

TEST(ShippedTypography, QuotesArePairedAsEachLanguageWritesThem) {
  // German opens low and closes with a high 66, Polish closes with a high 99, Swedish uses the
  // high 99 on both sides, Russian, Ukrainian and Spanish use guillemets without spaces.
  struct Quotes {
    const char* language;
    const char* open;
    const char* close;
  };
  for (const Quotes& quotes :
       {Quotes{"de-DE", "\u201e", "\u201c"}, Quotes{"pl-PL", "\u201e", "\u201d"},
        Quotes{"ru-RU", "\u00ab", "\u00bb"}, Quotes{"uk-UA", "\u00ab", "\u00bb"},
        Quotes{"es-ES", "\u00ab", "\u00bb"}}) {
    const std::string texts = allTexts(quotes.language);
    // Without this, a language that had lost all its quotes would pass the next check with zero on
    // both sides.
    EXPECT_GT(occurrences(texts, quotes.open), 0u) << quotes.language;
    EXPECT_EQ(occurrences(texts, quotes.open), occurrences(texts, quotes.close)) << quotes.language;
    EXPECT_EQ(texts.find(std::string(quotes.open) + " "), std::string::npos) << quotes.language;
  }
  const std::string swedish = allTexts("sv-SE");
  // Opening and closing marks are the same character, so an even count is all that can be checked.
  EXPECT_EQ(occurrences(swedish, "\u201d") % 2, 0u);
  EXPECT_EQ(swedish.find("\u201c"), std::string::npos);
}

TEST(ShippedTypography, EastAsianTextsUseFullWidthPunctuation) {
  for (const char* language : {"ja-JP", "zh-CN", "zh-TW"}) {
    // Looks for ASCII marks only. The ellipsis is a different character and passes, but a full
    // stop inside a number would not.
    EXPECT_EQ(allTexts(language).find_first_of(".,!?;:()"), std::string::npos) << language;
  }
}

TEST(ShippedTypography, PersianUsesPersianLettersAndArabicUsesArabicOnes) {
  // Arabic yeh and kaf against their Persian forms.
  const std::string persian = allTexts("fa-IR");
  const std::string arabic = allTexts("ar-SA");
  // The letters look much alike on screen, so a wrong one is easy to miss when reading; the code
  // points tell them apart.
  for (const char* letter : {"\u064a", "\u0643"}) {
    EXPECT_EQ(persian.find(letter), std::string::npos) << "fa-IR";
  }
  for (const char* letter : {"\u06cc", "\u06a9"}) {
    EXPECT_EQ(arabic.find(letter), std::string::npos) << "ar-SA";
  }
  // The joined-but-separate forms such as "نمی‌شود" need the zero-width non-joiner.
  EXPECT_NE(persian.find("\u200c"), std::string::npos);
}

// The permission message sends the user to a folder, so it must call it by the name under which
// the Finder of that language shows it ("Programme", never a literal "Anwendungen").
TEST(ShippedCatalog, PermissionMessageNamesTheApplicationsFolderAsTheFinderDoes) {
  std::ifstream in(std::filesystem::path(TALVO_SOURCE_DIR) / "Resources" / "installer-locales.json",
                   std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const nlohmann::json catalog = nlohmann::json::parse(bytes.str());
  // Written out by hand for the same languages as requiredLanguages; a new language needs a row
  // here to be covered.
  const std::map<std::string, std::string> folderNames{{"ar-SA", "التطبيقات"},
                                                       {"de-DE", "Programme"},
                                                       {"en-US", "Applications"},
                                                       {"es-ES", "Aplicaciones"},
                                                       {"fa-IR", "برنامه‌ها"},
                                                       {"fr-FR", "Applications"},
                                                       {"hi-IN", "ऐप्लिकेशन"},
                                                       {"id-ID", "Aplikasi"},
                                                       {"it-IT", "Applicazioni"},
                                                       {"ja-JP", "アプリケーション"},
                                                       {"ko-KR", "응용 프로그램"},
                                                       {"nl-NL", "Programma’s"},
                                                       {"pl-PL", "Programy"},
                                                       {"pt-BR", "Aplicativos"},
                                                       {"pt-PT", "Aplicações"},
                                                       {"ru-RU", "Программы"},
                                                       {"sv-SE", "Program"},
                                                       {"th-TH", "แอปพลิเคชัน"},
                                                       {"tr-TR", "Uygulamalar"},
                                                       {"uk-UA", "Програми"},
                                                       {"vi-VN", "Ứng dụng"},
                                                       {"zh-CN", "应用程序"},
                                                       {"zh-TW", "應用程式"}};
  for (const auto& [language, folder] : folderNames) {
    const std::string text =
        catalog.at(language).at("desktop_installer_permission_error").get<std::string>();
    // A case-sensitive search for part of the text, so a longer word that begins with the folder
    // name also passes.
    EXPECT_NE(text.find(folder), std::string::npos) << language << ": " << text;
  }
}

}  // namespace
