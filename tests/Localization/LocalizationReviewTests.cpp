// Cases read off the rules one sentence at a time, aimed at the places where a plausible
// implementation differs: what is normalised and what is not, which comparisons ignore case, which
// rule wins when two could apply, and that the error's type, not its text, decides first.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/URLError.hpp"

using InstallerCore::InstallerError;
using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;

namespace {

// Turns a label into a name GoogleTest accepts by replacing everything but letters and digits with
// "_": "core HTTP 200" becomes "core_HTTP_200". Different labels can end up equal, so the caller
// has to add something unique.
std::string testName(std::string text) {
  for (char& c : text) {
    // std::isalnum is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes beyond ASCII, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return text;
}

struct ChoiceCase {
  const char* name;
  std::vector<std::string> preferred;
  // A std::set keeps its names sorted, so the order in which a row writes them has no effect:
  // {"en-US", "EN-GB"} holds "EN-GB" first.
  std::set<std::string> supported;
  // The exact spelling expected: the catalog's own, or "en-US" when nothing fits, even if the
  // catalog lacks that language.
  std::string language;
  bool rightToLeft;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
  *out << c.name;
}

class LanguageChoice : public testing::TestWithParam<ChoiceCase> {};

// Checks each row twice: through the static resolve, and through a whole localization whose
// catalog has the same names. This holds the constructor to the same rules and also allows a check
// of the text direction, which resolve does not return.
TEST_P(LanguageChoice, FollowsTheRulesInOrder) {
  const ChoiceCase& c = GetParam();
  EXPECT_EQ(InstallerLocalization::resolve(c.preferred, c.supported), c.language);
  InstallerLocalization::Catalog catalog;
  for (const std::string& language : c.supported) {
    // The subscript alone inserts the language with an empty table; only the names matter for the
    // choice.
    catalog[language];
  }
  const InstallerLocalization localization(catalog, c.preferred);
  EXPECT_EQ(localization.language(), c.language);
  EXPECT_EQ(localization.isRTL(), c.rightToLeft);
}

// In the first row the preference "en_US" becomes "en-us", while the catalog's "en_US" becomes
// only "en_us"; they differ, so the result is the fallback "en-US" and not the catalog's spelling.
// "DE_at" has no exact match, so its base "de" is compared with the start of the names, and
// "de-CH" wins over "de-DE" because C sorts before D. "zh-HK" leads to zh-TW; where that is
// missing, zh-CN does not take its place and the next preference, "ko-KR", is tried.
INSTANTIATE_TEST_SUITE_P(
    , LanguageChoice,
    testing::Values(
        // Only the preferred identifier has "_" replaced; the catalog's names are only lower-cased.
        ChoiceCase{"catalog_underscore_is_not_normalised", {"en_US"}, {"en_US"}, "en-US", false},
        ChoiceCase{"catalog_underscore_is_no_prefix_either", {"en-GB"}, {"en_GB"}, "en-US", false},
        // An exact match comes before the fixed Chinese and Portuguese candidates.
        ChoiceCase{"exact_before_portuguese_rule", {"pt-AO"}, {"pt-AO", "pt-BR"}, "pt-AO", false},
        ChoiceCase{"exact_before_chinese_rule", {"zh-sg"}, {"zh-SG", "zh-CN"}, "zh-SG", false},
        ChoiceCase{"exact_before_prefix_rule", {"en-GB"}, {"en-AU", "en-GB"}, "en-GB", false},
        // Chinese: a script subtag anywhere beats a region anywhere.
        ChoiceCase{"zh_region_then_script", {"zh-TW-Hans"}, {"zh-CN", "zh-TW"}, "zh-CN", false},
        ChoiceCase{"zh_Hant_beats_Hans", {"zh-Hans-Hant"}, {"zh-CN", "zh-TW"}, "zh-TW", false},
        ChoiceCase{"zh_traditional_region_without_zh_TW",
                   {"zh-HK", "ko-KR"},
                   {"zh-CN", "ko-KR"},
                   "ko-KR",
                   false},
        // Portuguese: the second subtag, and only it, decides.
        ChoiceCase{
            "pt_PT_with_more_subtags", {"pt-PT-x-lisboa"}, {"pt-BR", "pt-PT"}, "pt-PT", false},
        ChoiceCase{
            "pt_PT_third_subtag_is_not_enough", {"pt-x-PT"}, {"pt-BR", "pt-PT"}, "pt-BR", false},
        ChoiceCase{"pt_candidate_is_case_sensitive", {"pt"}, {"PT-br"}, "en-US", false},
        // The prefix rule sorts by code point, so capitals come before small letters.
        ChoiceCase{"prefix_capitals_sort_first", {"en-AU"}, {"en-US", "EN-GB"}, "EN-GB", false},
        ChoiceCase{
            "prefix_from_upper_case_preference", {"DE_at"}, {"de-CH", "de-DE"}, "de-CH", false},
        ChoiceCase{"prefix_base_is_whole_subtag", {"e"}, {"en-US", "es-ES"}, "en-US", false},
        // Right to left only for the two identifiers themselves, however they were reached.
        ChoiceCase{"ar_reached_by_prefix_rule", {"ar-EG"}, {"ar-SA", "en-US"}, "ar-SA", true},
        ChoiceCase{"fa_reached_by_exact_match", {"FA_ir"}, {"fa-IR"}, "fa-IR", true},
        ChoiceCase{"arabic_spelled_otherwise", {"ar-SA"}, {"ar-sa"}, "ar-sa", false},
        ChoiceCase{"rtl_language_not_in_catalog", {"fa-IR"}, {"de-DE"}, "en-US", false}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// percent does the scaling by 100 itself, so callers must not. 0.005 becoming "0.5%" shows that
// small values are not mistaken for ready percentages either.
TEST(PercentReview, TakesAFractionOfOneNotAPercentage) {
  const InstallerLocalization english({}, {});
  EXPECT_EQ(english.percent(0.42), "42.0%");
  EXPECT_EQ(english.percent(0.005), "0.5%");
  EXPECT_EQ(english.percent(0.999), "99.9%");
}

// 0.25 keeps its zero as "25.0%", and the digit is rounded, not cut off: 0.6667 is 66.67 percent
// and shows as "66.7%".
TEST(PercentReview, AlwaysExactlyOneFractionDigit) {
  const InstallerLocalization english({}, {});
  for (const auto& [fraction, text] : std::vector<std::pair<double, std::string>>{
           {0.25, "25.0%"}, {0.333333, "33.3%"}, {0.6667, "66.7%"}, {0.07, "7.0%"}}) {
    EXPECT_EQ(english.percent(fraction), text) << fraction;
  }
}

// One row for the error mapping. Like its helpers it lives in an unnamed namespace, so another
// test file can define its own systemError or PrintTo without a clash at link time.
struct ReviewMappingCase {
  std::string label;
  std::exception_ptr error;
  InstallerMessage expected;
};

void PrintTo(const ReviewMappingCase& c, std::ostream* out) {
  *out << c.label;
}

ReviewMappingCase installer(const std::string& message, InstallerMessage expected) {
  return {"core " + message, std::make_exception_ptr(InstallerError(message)), expected};
}

// Each row built here carries the text "HTTP 404 signature". In an InstallerError that text would
// give network_error by its prefix, so a mapping that read the text before the type would fail
// these rows; ENOENT, for example, must stay a generic_error.
ReviewMappingCase systemError(const std::string& label, std::error_code code,
                              InstallerMessage expected) {
  return {label, std::make_exception_ptr(std::system_error(code, "HTTP 404 signature")), expected};
}

// Many rows sit just beside a match. "Download paused. Open the installer again to resume" lacks
// only the final full stop and is a generic_error; with ". Hash kept." appended it is still no
// exact match, but "hash" makes it a verification_error. "Architecture Mismatch" matches as a
// phrase, while "architecture" alone does not.
std::vector<ReviewMappingCase> reviewMappingCases() {
  using M = InstallerMessage;
  return {
      // The kind of error is looked at before any text, and a platform error's text never counts.
      {"URLError saying disk space",
       std::make_exception_ptr(Platform::URLError(23, "Not enough disk space")), M::network_error},
      systemError("ENOSPC text says HTTP", std::make_error_code(std::errc::no_space_on_device),
                  M::disk_error),
      systemError("EACCES text says HTTP", std::make_error_code(std::errc::permission_denied),
                  M::permission_error),
      systemError("EPERM text says HTTP", std::make_error_code(std::errc::operation_not_permitted),
                  M::permission_error),
      systemError("ENOENT text says HTTP",
                  std::make_error_code(std::errc::no_such_file_or_directory), M::generic_error),
      systemError("EROFS is not a permission error",
                  std::make_error_code(std::errc::read_only_file_system), M::generic_error),
      {"filesystem_error ENOSPC in system category",
       std::make_exception_ptr(std::filesystem::filesystem_error(
           "write", std::error_code(ENOSPC, std::system_category()))),
       M::disk_error},
      // "HTTP " is a case-sensitive prefix that needs its space.
      installer("HTTP ", M::network_error),
      installer("HTTP 200", M::network_error),
      installer("HTTPS 404", M::generic_error),
      installer(" HTTP 404", M::generic_error),
      installer("Http 404", M::generic_error),
      // The transfer messages, disk space, the unsupported and paused messages are exact.
      installer("Invalid HTTP response.", M::generic_error),
      installer("invalid Content-Range", M::generic_error),
      installer("Download exceeds expected size by 3 bytes", M::generic_error),
      installer("Not enough disk space ", M::generic_error),
      installer("This Mac is not supported", M::generic_error),
      installer("this Mac is not supported by this release", M::generic_error),
      installer("Download paused. Open the installer again to resume", M::generic_error),
      // Prefixes: anything may follow, nothing may precede.
      installer("Applications is not writable", M::permission_error),
      installer("Applications is not writable, retry later", M::permission_error),
      installer("The Applications is not writable", M::generic_error),
      installer("Close Talvo after saving", M::running_error),
      installer("Please Close Talvo after saving", M::generic_error),
      // The first rule that applies decides, even when a later one would match too.
      installer("HTTP 507 Not enough disk space", M::network_error),
      installer("Applications is not writable: signature unknown", M::permission_error),
      installer("Close Talvo after saving the manifest", M::running_error),
      installer("This macOS version is not supported by this manifest", M::verification_error),
      installer("Not enough disk space for the manifest", M::verification_error),
      installer("Download paused. Open the installer again to resume. Hash kept.",
                M::verification_error),
      installer("Invalid HTTP response hash", M::verification_error),
      // The verification words: any case, anywhere in the message, as whole phrases.
      installer("BAD SIGNATURE", M::verification_error),
      installer("Unknown Publisher", M::verification_error),
      installer("IDENTITY", M::verification_error),
      installer("Rehashed file differs", M::verification_error),
      installer("Bundle Version Mismatch", M::verification_error),
      installer("MANIFEST", M::verification_error),
      installer("No Signing Key", M::verification_error),
      installer("Needs a NEWER INSTALLER", M::verification_error),
      installer("Architecture Mismatch", M::verification_error),
      installer("versionmismatch", M::generic_error),
      installer("signing  key", M::generic_error),
      installer("architecture", M::generic_error),
      installer("Version differs", M::generic_error),
  };
}

// GoogleTest requires all tests of one suite to use the same fixture class, so this name must
// differ from that of any other fixture in the program.
class ErrorMappingReview : public testing::TestWithParam<ReviewMappingCase> {};

TEST_P(ErrorMappingReview, ShowsTheMessageOfTheFirstRuleThatApplies) {
  const ReviewMappingCase& c = GetParam();
  // errorMessage says which message to show, not its wording, so an empty catalog is enough here.
  EXPECT_EQ(rawValue(InstallerLocalization({}, {}).errorMessage(c.error)), rawValue(c.expected));
}

INSTANTIATE_TEST_SUITE_P(, ErrorMappingReview, testing::ValuesIn(reviewMappingCases()),
                         [](const testing::TestParamInfo<ReviewMappingCase>& info) {
                           // The index is needed for uniqueness. Cut to 50 characters, both rows
                           // that begin "core Download paused. Open the installer again to resume"
                           // end just before "resume" and would give the same name, which
                           // GoogleTest rejects.
                           return std::to_string(info.index) + "_" +
                                  testName(info.param.label.substr(0, 50));
                         });

// The permission message sends the user to a folder, so it must call it by the name under which
// the Finder of that language shows it ("Programme", never a literal "Anwendungen").
TEST(ShippedCatalogReview, PermissionMessageNamesTheApplicationsFolderAsTheFinderDoes) {
  std::ifstream in(std::filesystem::path(TALVO_SOURCE_DIR) / "Resources" / "installer-locales.json",
                   std::ios::binary);
  // The file is read and parsed directly, without readCatalog, so the test sees it as it stands.
  // If it cannot be opened, bytes stays empty, and parsing empty text throws, which fails the
  // test.
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const nlohmann::json catalog = nlohmann::json::parse(bytes.str());
  // Only the languages listed here are checked, so a language added to the catalog needs its own
  // entry.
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
    // at throws when the language or the message is missing, and get throws when the value is not
    // a string, so a gap in the catalog fails the test instead of being passed over.
    const std::string text =
        catalog.at(language).at("desktop_installer_permission_error").get<std::string>();
    // The name may stand anywhere in the text and may carry an ending, but the search compares
    // bytes: the curved apostrophe in "Programma’s" must be the same character in the catalog.
    // EXPECT lets the loop go on, so one run reports each language whose text lacks its name.
    EXPECT_NE(text.find(folder), std::string::npos) << language << ": " << text;
  }
}

}  // namespace
