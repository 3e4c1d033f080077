/*
 * Checks the percent text of InstallerLocalization in two ways: against ICU's own formatter, and
 * against literal English strings. For the comparison with ICU, percentCases crosses languages
 * with fractions, and each pair goes once through localizationFor and once through icuPercent; the
 * two texts must be identical. The remaining tests cover fixed English results, differences
 * between locales, language names ICU has no data for, and numbers that are negative or not
 * finite.
 */
#include <gtest/gtest.h>
#include <unicode/dcfmtsym.h>
#include <unicode/numberformatter.h>

#include <cmath>
#include <limits>

#include "InstallerCore/Localization.hpp"

using InstallerCore::InstallerLocalization;

namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

// What ICU's own number formatter makes of `fraction` for `language` in percent style with
// exactly one fraction digit: the locale's digits, separators and percent-sign placement.
std::string icuPercent(const std::string& language, double fraction) {
  // ICU calls do nothing once the status holds a failure, so one status can run through a whole
  // chain and be checked after it.
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(language, status);
  EXPECT_TRUE(U_SUCCESS(status)) << language;
  // The percent unit only adds the sign; the scale does the multiplication. 0.1234 becomes 12.34
  // and is then rounded to 12.3.
  auto formatter = icu::number::NumberFormatter::withLocale(locale)
                       .unit(icu::NoUnit::percent())
                       .scale(icu::number::Scale::powerOfTen(2))
                       .precision(icu::number::Precision::fixedFraction(1));
  icu::UnicodeString text = formatter.formatDouble(fraction, status).toString(status);
  EXPECT_TRUE(U_SUCCESS(status)) << language;
  return utf8(text);
}

std::string symbol(const std::string& language,
                   icu::DecimalFormatSymbols::ENumberFormatSymbol which) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DecimalFormatSymbols symbols(icu::Locale::forLanguageTag(language, status), status);
  EXPECT_TRUE(U_SUCCESS(status)) << language;
  return utf8(symbols.getSymbol(which));
}

// The catalog holds just this language, with no texts, and the same string is the only preference.
// It therefore matches exactly, even when it is no valid locale name.
InstallerLocalization localizationFor(const std::string& language) {
  InstallerLocalization localization({{language, {}}}, {language});
  EXPECT_EQ(localization.language(), language);
  return localization;
}

struct PercentCase {
  const char* language;
  double fraction;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter in its
// output.
void PrintTo(const PercentCase& c, std::ostream* out) {
  *out << c.language << " " << c.fraction;
}

class PercentByLocale : public testing::TestWithParam<PercentCase> {};

TEST_P(PercentByLocale, MatchesICUsPercentFormatWithOneFractionDigit) {
  const PercentCase& c = GetParam();
  const std::string text = localizationFor(c.language).percent(c.fraction);
  EXPECT_EQ(text, icuPercent(c.language, c.fraction));
  // Whatever the locale, the text carries its own percent sign and decimal separator.
  EXPECT_NE(text.find(symbol(c.language, icu::DecimalFormatSymbols::kPercentSymbol)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(symbol(c.language, icu::DecimalFormatSymbols::kDecimalSeparatorSymbol)),
            std::string::npos)
      << text;
}

std::vector<PercentCase> percentCases() {
  std::vector<PercentCase> cases;
  for (const char* language : {"en-US", "de-DE", "fr-FR", "ar-SA", "fa-IR", "hi-IN", "ja-JP"}) {
    // 0.99949 and 0.99951 lie on either side of a rounding step: 99.949 gives 99.9, 99.951 gives
    // 100.0. 12.3456 becomes 1234.6, large enough for a grouping separator.
    for (double fraction : {0.0, 0.001, 0.1234, 0.5, 0.99949, 0.99951, 1.0, 12.3456}) {
      cases.push_back({language, fraction});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(, PercentByLocale, testing::ValuesIn(percentCases()));

TEST(Percent, AmericanEnglish) {
  InstallerLocalization english({}, {});
  EXPECT_EQ(english.percent(0.5), "50.0%");
  EXPECT_EQ(english.percent(1.0), "100.0%");
  EXPECT_EQ(english.percent(0.0), "0.0%");
  EXPECT_EQ(english.percent(0.1234), "12.3%");
  EXPECT_EQ(english.percent(0.12345), "12.3%");
  EXPECT_EQ(english.percent(0.9996), "100.0%");
  // A fraction of one, not a percentage, and always exactly one fraction digit.
  for (const auto& [fraction, text] :
       std::vector<std::pair<double, std::string>>{{0.42, "42.0%"},
                                                   {0.005, "0.5%"},
                                                   {0.999, "99.9%"},
                                                   {0.25, "25.0%"},
                                                   {0.333333, "33.3%"},
                                                   {0.6667, "66.7%"},
                                                   {0.07, "7.0%"}}) {
    EXPECT_EQ(english.percent(fraction), text) << fraction;
  }
}

TEST(Percent, LocalesDifferWhereTheirDataDiffers) {
  // Guards against every language silently formatting like English.
  EXPECT_NE(localizationFor("de-DE").percent(0.5), localizationFor("en-US").percent(0.5));
  // Both are written in Arabic script, but Persian has its own set of digits.
  EXPECT_NE(localizationFor("fa-IR").percent(0.5), localizationFor("ar-SA").percent(0.5));
}

TEST(Percent, UnknownLanguageStillFormats) {
  // The first name is a private-use tag, the second is malformed; both must come out in the
  // English format.
  EXPECT_EQ(localizationFor("x-unknown").percent(0.5), "50.0%");
  EXPECT_EQ(localizationFor("not a locale!").percent(0.25), "25.0%");
}

TEST(Percent, ValuesWithoutAFractionNeverThrow) {
  InstallerLocalization english({}, {});
  // Only the absence of an exception is required here; the text itself is left open.
  EXPECT_NO_THROW(english.percent(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_NO_THROW(english.percent(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(english.percent(-0.5), "-50.0%");
}

}  // namespace
