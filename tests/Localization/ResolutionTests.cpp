/*
 * Checks which catalog language is chosen for a user's list of preferred languages. Each row of
 * one table gives preferences, available languages and the expected choice, and a single
 * parameterised test feeds it first to the static resolve function and then to the constructor, so
 * the two cannot drift apart. The constructed object must also report the right text direction.
 * The rows are grouped by rule: exact match, the special handling of Chinese and Portuguese,
 * prefix match, and the default.
 */
#include <gtest/gtest.h>

#include "InstallerCore/Localization.hpp"

using InstallerCore::InstallerLocalization;

namespace {

// One row of the table. It is an aggregate, so the order of the members is the order of the values
// in every row.
struct ResolutionCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  // In order of preference: a later entry counts only if the earlier ones give nothing. With
  // "ja-JP" then "de-DE" against "ja" and "de-DE", the first finds no match and the result is
  // "de-DE".
  std::vector<std::string> preferred;
  // A set sorts its strings by byte value, so the order written in a row has no effect. "es-419"
  // comes before "es-ES" because the digit 4 sorts before E, and that makes it the prefix match
  // for "es-MX".
  std::set<std::string> supported;
  // Spelled as the catalog spells it, so "en-us" against "EN-US" expects "EN-US". The default
  // "en-US" is expected even when the catalog lacks it, as for "fr-FR" against a catalog with only
  // "de-DE".
  std::string expected;
  // Most rows leave this out and get false. It follows the chosen language, not the requested one:
  // "fa-IR" against only "de-DE" ends at "en-US" and is left to right. The comparison is exact, so
  // a catalog entry spelled "ar-sa" is not right to left either.
  bool rightToLeft = false;
};

// Prints just the row's name in GoogleTest's output; the lists can be looked up in the table by
// it.
void PrintTo(const ResolutionCase& c, std::ostream* out) {
  *out << c.name;
}

class Resolution : public testing::TestWithParam<ResolutionCase> {};

TEST_P(Resolution, ChoosesTheExpectedLanguage) {
  const ResolutionCase& c = GetParam();
  // Note the argument order: resolve takes the preferences first, while the constructor takes the
  // catalog first.
  EXPECT_EQ(InstallerLocalization::resolve(c.preferred, c.supported), c.expected);
  // The constructor chooses by the same rule over the catalog's languages.
  InstallerLocalization::Catalog catalog;
  for (const std::string& language : c.supported) {
    // Indexing inserts the language with an empty set of texts. That is enough, since the choice
    // rests on the names alone.
    catalog[language];
  }
  const InstallerLocalization localization(catalog, c.preferred);
  EXPECT_EQ(localization.language(), c.expected);
  // Checked on the constructed object, because direction depends on the language it settled on.
  EXPECT_EQ(localization.isRTL(), c.rightToLeft);
}

// A catalog of realistic size for rows where many other languages must not get in the way. It is a
// literal list, not read from the shipped file, so it has to be kept in step by hand.
const std::set<std::string> shipped{"ar-SA", "de-DE", "en-US", "es-ES", "fa-IR", "fr-FR",
                                    "hi-IN", "id-ID", "it-IT", "ja-JP", "ko-KR", "nl-NL",
                                    "pl-PL", "pt-BR", "pt-PT", "ru-RU", "sv-SE", "th-TH",
                                    "tr-TR", "uk-UA", "vi-VN", "zh-CN", "zh-TW"};

// For each preference an exact match is tried first. Failing that, Chinese and Portuguese go to
// one fixed candidate and never to the prefix rule; other languages take the first catalog entry
// that starts with their base and a hyphen. So "pt-MZ" against only "pt-PT" looks for "pt-BR",
// finds nothing and ends at "en-US", while "en-GB" against "en-AU" and "en-US" takes "en-AU". A
// new row should differ from its neighbours in one respect, so that a failure points to one rule.
INSTANTIATE_TEST_SUITE_P(
    , Resolution,
    testing::Values(
        // The prefix rule over the catalog sorted by code point.
        ResolutionCase{"en_GB_takes_en_US", {"en-GB"}, {"en-US", "ja-JP"}, "en-US"},
        ResolutionCase{"en_GB_takes_first_English_region", {"en-GB"}, {"en-AU", "en-US"}, "en-AU"},
        ResolutionCase{
            "prefix_order_is_code_point_order", {"es-MX"}, {"es-ES", "es-419"}, "es-419"},
        ResolutionCase{"prefix_keeps_catalog_spelling", {"fr-CA"}, {"FR-FR"}, "FR-FR"},
        ResolutionCase{"prefix_needs_hyphen_after_base", {"j"}, {"ja-JP", "de-DE"}, "en-US"},
        ResolutionCase{"entry_without_region_is_not_a_prefix_match", {"ja-JP"}, {"ja"}, "en-US"},
        ResolutionCase{"entry_without_region_falls_to_next_preference",
                       {"ja-JP", "de-DE"},
                       {"ja", "de-DE"},
                       "de-DE"},
        ResolutionCase{"bare_base_matches_bare_entry", {"de"}, {"de", "de-DE"}, "de"},
        ResolutionCase{"bare_base_uses_prefix_rule", {"de"}, shipped, "de-DE"},
        // Exact matches ignore case and "_" versus "-", and return the catalog's spelling.
        ResolutionCase{"underscore_normalised", {"ja_JP"}, {"ja-JP"}, "ja-JP"},
        ResolutionCase{"case_ignored", {"EN_us"}, {"en-US", "en-AU"}, "en-US"},
        ResolutionCase{"catalog_spelling_returned", {"en-us"}, {"EN-US"}, "EN-US"},
        ResolutionCase{
            "exact_script_entry", {"sr-latn-rs"}, {"sr-Cyrl-RS", "sr-Latn-RS"}, "sr-Latn-RS"},
        ResolutionCase{"script_entry_by_prefix", {"sr-Latn-RS"}, {"sr-Cyrl-RS"}, "sr-Cyrl-RS"},
        ResolutionCase{"exact_match_before_fixed_chinese", {"zh-HK"}, {"zh-HK", "zh-TW"}, "zh-HK"},
        // Chinese: script before region, then the Traditional regions, else Simplified.
        ResolutionCase{"zh_Hant_HK", {"zh-Hant-HK"}, shipped, "zh-TW"},
        ResolutionCase{"zh_HK", {"zh-HK"}, {"zh-TW"}, "zh-TW"},
        ResolutionCase{"zh_MO", {"zh-MO"}, shipped, "zh-TW"},
        ResolutionCase{"zh_TW_underscore", {"zh_tw"}, shipped, "zh-TW"},
        ResolutionCase{"zh_Hans_SG", {"zh-Hans-SG"}, shipped, "zh-CN"},
        ResolutionCase{"zh_plain", {"zh"}, {"zh-CN"}, "zh-CN"},
        ResolutionCase{"zh_SG", {"zh-SG"}, shipped, "zh-CN"},
        ResolutionCase{"zh_Hans_HK_script_wins", {"zh-Hans-HK"}, shipped, "zh-CN"},
        ResolutionCase{"zh_Hant_CN_script_wins", {"zh-Hant-CN"}, shipped, "zh-TW"},
        ResolutionCase{"zh_Hant_underscores", {"zh_Hant"}, shipped, "zh-TW"},
        ResolutionCase{"zh_fixed_candidate_must_be_in_catalog",
                       {"zh-Hant-TW", "fr-FR"},
                       {"zh-Hant", "fr-FR"},
                       "fr-FR"},
        ResolutionCase{"zh_fixed_candidate_is_case_sensitive", {"zh-HK"}, {"zh-tw"}, "en-US"},
        ResolutionCase{"zh_never_uses_prefix_rule", {"zh-HK"}, {"zh-Hant", "zh-Hans"}, "en-US"},
        // Portuguese: European only for an explicit PT region.
        ResolutionCase{"pt_plain", {"pt"}, {"pt-BR", "pt-PT"}, "pt-BR"},
        ResolutionCase{"pt_BR", {"pt-BR"}, {"pt-BR", "pt-PT"}, "pt-BR"},
        ResolutionCase{"pt_PT", {"pt-PT"}, {"pt-BR", "pt-PT"}, "pt-PT"},
        ResolutionCase{"pt_AO", {"pt-AO"}, {"pt-BR", "pt-PT"}, "pt-BR"},
        ResolutionCase{"pt_Latn_PT", {"pt-Latn-PT"}, {"pt-BR", "pt-PT"}, "pt-BR"},
        ResolutionCase{"pt_PT_lower_underscore", {"pt_pt"}, {"pt-BR", "pt-PT"}, "pt-PT"},
        ResolutionCase{"pt_PT_never_substituted", {"pt-PT", "it-IT"}, {"pt-BR", "it-IT"}, "it-IT"},
        ResolutionCase{"pt_MZ_without_Brazilian", {"pt-MZ"}, {"pt-PT"}, "en-US"},
        // Empty pieces are dropped; a preference with no pieces at all is skipped.
        ResolutionCase{"doubled_hyphens", {"--de--AT--"}, {"de-DE"}, "de-DE"},
        ResolutionCase{"pt_with_empty_pieces", {"pt--PT"}, {"pt-BR", "pt-PT"}, "pt-PT"},
        ResolutionCase{"only_separators_skipped", {"-", "_", "", "it"}, {"it-IT"}, "it-IT"},
        ResolutionCase{"trailing_separator", {"de_"}, {"de-DE"}, "de-DE"},
        // Several preferences: the first one with a result decides.
        ResolutionCase{"fr_CA_then_de_DE", {"fr-CA", "de-DE"}, {"de-DE", "en-US"}, "de-DE"},
        ResolutionCase{"first_match_wins", {"nl-BE", "de-DE"}, shipped, "nl-NL"},
        ResolutionCase{"unknown_then_known", {"xx", "yy-ZZ", "ko"}, shipped, "ko-KR"},
        // The default.
        ResolutionCase{"no_preferences", {}, shipped, "en-US"},
        ResolutionCase{"no_preferences_no_catalog", {}, {}, "en-US"},
        ResolutionCase{"nothing_matches_catalog_without_en_US", {"fr-FR"}, {"de-DE"}, "en-US"},
        ResolutionCase{"empty_catalog", {"de-DE", "fr-FR"}, {}, "en-US"},
        // A catalog language named "" is never a stand-in for a missing prefix match.
        ResolutionCase{"empty_catalog_name_is_no_candidate", {"fr-FR"}, {"", "en-US"}, "en-US"},
        // Only the preferred identifier has "_" replaced; the catalog's names are only lower-cased.
        ResolutionCase{
            "catalog_underscore_is_not_normalised", {"en_US"}, {"en_US"}, "en-US", false},
        ResolutionCase{
            "catalog_underscore_is_no_prefix_either", {"en-GB"}, {"en_GB"}, "en-US", false},
        // An exact match comes before the fixed Chinese and Portuguese candidates.
        ResolutionCase{
            "exact_before_portuguese_rule", {"pt-AO"}, {"pt-AO", "pt-BR"}, "pt-AO", false},
        ResolutionCase{"exact_before_chinese_rule", {"zh-sg"}, {"zh-SG", "zh-CN"}, "zh-SG", false},
        ResolutionCase{"exact_before_prefix_rule", {"en-GB"}, {"en-AU", "en-GB"}, "en-GB", false},
        // Chinese: a script subtag anywhere beats a region anywhere.
        ResolutionCase{"zh_region_then_script", {"zh-TW-Hans"}, {"zh-CN", "zh-TW"}, "zh-CN", false},
        ResolutionCase{"zh_Hant_beats_Hans", {"zh-Hans-Hant"}, {"zh-CN", "zh-TW"}, "zh-TW", false},
        ResolutionCase{"zh_traditional_region_without_zh_TW",
                       {"zh-HK", "ko-KR"},
                       {"zh-CN", "ko-KR"},
                       "ko-KR",
                       false},
        // Portuguese: the second subtag, and only it, decides.
        ResolutionCase{
            "pt_PT_with_more_subtags", {"pt-PT-x-lisboa"}, {"pt-BR", "pt-PT"}, "pt-PT", false},
        ResolutionCase{
            "pt_PT_third_subtag_is_not_enough", {"pt-x-PT"}, {"pt-BR", "pt-PT"}, "pt-BR", false},
        ResolutionCase{"pt_candidate_is_case_sensitive", {"pt"}, {"PT-br"}, "en-US", false},
        // The prefix rule sorts by code point, so capitals come before small letters.
        ResolutionCase{"prefix_capitals_sort_first", {"en-AU"}, {"en-US", "EN-GB"}, "EN-GB", false},
        ResolutionCase{
            "prefix_from_upper_case_preference", {"DE_at"}, {"de-CH", "de-DE"}, "de-CH", false},
        ResolutionCase{"prefix_base_is_whole_subtag", {"e"}, {"en-US", "es-ES"}, "en-US", false},
        // Right to left only for the two identifiers themselves, however they were reached.
        ResolutionCase{"ar_reached_by_prefix_rule", {"ar-EG"}, {"ar-SA", "en-US"}, "ar-SA", true},
        ResolutionCase{"fa_reached_by_exact_match", {"FA_ir"}, {"fa-IR"}, "fa-IR", true},
        ResolutionCase{"arabic_spelled_otherwise", {"ar-SA"}, {"ar-sa"}, "ar-sa", false},
        ResolutionCase{"rtl_language_not_in_catalog", {"fa-IR"}, {"de-DE"}, "en-US", false}),
    [](const testing::TestParamInfo<ResolutionCase>& info) {
      // Without this function GoogleTest would number the rows, and inserting one would rename all
      // those after it.
      return std::string(info.param.name);
    });

}  // namespace
