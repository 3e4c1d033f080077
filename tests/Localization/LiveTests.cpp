/*
 * Checks what InstallerLocalization::live() chooses in a real process. live() yields one value per
 * process, so each locale environment gets a fresh run of the probe program: ProbeBundle lays out
 * an application bundle around a copy of it, runProbe starts it with the chosen variables, and
 * probe parses the JSON it prints. The tests compare that output with fixed texts or with values
 * built here from the same catalog file. One test calls live() in the test program itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "InstallerCore/Localization.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;
using TalvoTest::TemporaryDirectory;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(TALVO_FIXTURES_DIR) / "catalogs";
const std::filesystem::path shippedCatalog =
    std::filesystem::path(TALVO_SOURCE_DIR) / "Resources" / "installer-locales.json";

// Runs `executable` with the locale variables of this process replaced by `environment`, and
// returns what it printed; fails the test unless it exits with status 0.
std::string runProbe(const std::filesystem::path& executable,
                     const std::vector<std::string>& environment) {
  // An empty value unsets the variable.
  std::map<std::string, std::string> variables{
      {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}};
  for (const std::string& entry : environment) {
    // Splits at the first '=': "LANGUAGE=xx:de_AT:fr" gives the name LANGUAGE and the value
    // "xx:de_AT:fr". Every entry must contain one.
    const auto equals = entry.find('=');
    // Overwrites the empty default, so locale variables that the environment does not name stay
    // unset and the settings of whoever runs the tests cannot change the result.
    variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  const TalvoTest::ToolResult result = TalvoTest::runTool(executable.string(), {}, variables);
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(result.status, 0) << result.error;
  return result.output;
}

// An application bundle "Probe.app" in a fresh directory, whose executable is a copy of the
// probe and whose resources hold `catalog` as installer-locales.json (none if empty).
class ProbeBundle {
 public:
  // Without a catalog the Resources directory is still created but stays empty; the FIFO test
  // relies on this to put its own entry there.
  explicit ProbeBundle(const std::optional<std::filesystem::path>& catalog,
                       const std::string& bundleName = "Probe.app") {
    const std::filesystem::path contents = directory_.path() / bundleName / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::filesystem::create_directories(contents / "Resources");
    executable_ = contents / "MacOS" / "Probe";
    std::filesystem::copy_file(TALVO_LOCALIZATION_PROBE, executable_);
    if (catalog) {
      std::filesystem::copy_file(*catalog, contents / "Resources" / "installer-locales.json");
    }
  }
  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& root() const { return directory_.path(); }

 private:
  TemporaryDirectory directory_;
  std::filesystem::path executable_;
};

nlohmann::json probe(const ProbeBundle& bundle, const std::vector<std::string>& environment) {
  const std::string output = runProbe(bundle.executable(), environment);
  try {
    return nlohmann::json::parse(output);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "probe output is not JSON: " << output;
    // An empty object lets the caller go on: value() throws on JSON that is not an object, but
    // here it returns the caller's default, and the comparison fails.
    return nlohmann::json::object();
  }
}

std::string shipped(const std::string& language, InstallerMessage message) {
  return InstallerLocalization::readCatalog(shippedCatalog).at(language).at(rawValue(message));
}

struct LiveCase {
  const char* name;
  std::optional<std::filesystem::path> catalog;
  std::vector<std::string> environment;
  // The expected choice. The test also passes it as the only preference when it builds the texts
  // to compare with.
  std::string language;
  bool rightToLeft;
};

void PrintTo(const LiveCase& c, std::ostream* out) {
  *out << c.name;
}

class LiveBundle : public testing::TestWithParam<LiveCase> {};

TEST_P(LiveBundle, ChoosesFromTheBundlesCatalogAndTheEnvironment) {
  const LiveCase& c = GetParam();
  ProbeBundle bundle(c.catalog);
  const nlohmann::json result = probe(bundle, c.environment);
  EXPECT_EQ(result.value("language", ""), c.language);
  // The default is the opposite of what is expected, so a missing "rtl" fails as well.
  EXPECT_EQ(result.value("rtl", !c.rightToLeft), c.rightToLeft);
  EXPECT_TRUE(result.value("oneInstance", false));
  // Every text is the one a value built here from the same catalog gives.
  InstallerLocalization::Catalog catalog;
  if (c.catalog) {
    catalog = InstallerLocalization::readCatalog(*c.catalog);
  }
  InstallerLocalization expected(catalog, {c.language});
  // The texts are worth comparing only if the local value settled on the same language; otherwise
  // they would be measured against the wrong one.
  ASSERT_EQ(expected.language(), c.language);
  for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
    EXPECT_EQ(result["texts"].value(rawValue(message), ""), expected.text(message))
        << rawValue(message);
  }
  EXPECT_EQ(result.value("percent", ""), expected.percent(0.5));
}

// The row language_list_first shows the order: LANGUAGE wins over LANG, "xx" matches nothing, and
// "de_AT" leads to de-DE before "fr" is tried. The last two rows ask for German but expect en-US,
// because their catalog is unusable or absent.
INSTANTIATE_TEST_SUITE_P(
    , LiveBundle,
    testing::Values(
        LiveCase{"posix_locale", shippedCatalog, {"LANG=ja_JP.UTF-8"}, "ja-JP", false},
        LiveCase{"language_list_first",
                 shippedCatalog,
                 {"LANGUAGE=xx:de_AT:fr", "LANG=fr_FR.UTF-8"},
                 "de-DE",
                 false},
        LiveCase{"lc_all_over_lang",
                 shippedCatalog,
                 {"LC_ALL=fa_IR.UTF-8", "LANG=de_DE.UTF-8"},
                 "fa-IR",
                 true},
        LiveCase{"arabic", shippedCatalog, {"LANG=ar_SA.UTF-8"}, "ar-SA", true},
        LiveCase{
            "traditional_chinese_by_region", shippedCatalog, {"LANG=zh_HK.UTF-8"}, "zh-TW", false},
        LiveCase{"portuguese_without_region", shippedCatalog, {"LANGUAGE=pt"}, "pt-BR", false},
        LiveCase{"no_preference", shippedCatalog, {"LANG=C"}, "en-US", false},
        LiveCase{"no_locale_variables", shippedCatalog, {}, "en-US", false},
        LiveCase{"partial_catalog",
                 fixtures / "valid-partial.json",
                 {"LANG=de_DE.UTF-8"},
                 "de-DE",
                 false},
        LiveCase{"broken_catalog",
                 fixtures / "numeric-value.json",
                 {"LANG=de_DE.UTF-8"},
                 "en-US",
                 false},
        LiveCase{"no_catalog", std::nullopt, {"LANG=de_DE.UTF-8"}, "en-US", false}),
    [](const testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

TEST(Live, ShowsTheShippedTranslation) {
  ProbeBundle bundle(shippedCatalog);
  const nlohmann::json result = probe(bundle, {"LANG=sv_SE.UTF-8"});
  EXPECT_EQ(result["texts"].value("common_retry", ""), shipped("sv-SE", InstallerMessage::retry));
  // The literal guards against both sides of the check above being wrong in the same way.
  EXPECT_EQ(result["texts"].value("common_retry", ""), "Försök igen");
}

TEST(Live, ProgramOutsideABundleHasNoCatalog) {
  // The catalog lies beside the executable, but without the bundle layout nothing is looked up.
  TemporaryDirectory directory;
  const std::filesystem::path executable = directory.path() / "Probe";
  std::filesystem::copy_file(TALVO_LOCALIZATION_PROBE, executable);
  std::filesystem::copy_file(shippedCatalog, directory.path() / "installer-locales.json");
  const nlohmann::json result = nlohmann::json::parse(runProbe(executable, {"LANG=de_DE.UTF-8"}));
  EXPECT_EQ(result.value("language", ""), "en-US");
  EXPECT_EQ(result["texts"].value("common_retry", ""), "Retry");
}

TEST(Live, FifoInPlaceOfTheCatalogDoesNotHangTheProgram) {
  ProbeBundle bundle(std::nullopt);
  // The executable is Contents/MacOS/Probe, so two steps up lead to Contents.
  const std::filesystem::path fifo =
      bundle.executable().parent_path().parent_path() / "Resources" / "installer-locales.json";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // test stops if the FIFO cannot be made, since it would then pass as a plain missing catalog.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const nlohmann::json result = probe(bundle, {"LANG=de_DE.UTF-8"});
  EXPECT_EQ(result.value("language", ""), "en-US");
}

TEST(Live, TestProgramItselfRunsInEnglish) {
  // This test executable is not inside an application bundle.
  EXPECT_EQ(InstallerLocalization::live().language(), "en-US");
  // Equal addresses show that repeated calls return the same object.
  EXPECT_EQ(&InstallerLocalization::live(), &InstallerLocalization::live());
  EXPECT_EQ(InstallerLocalization::live().text(InstallerMessage::retry), "Retry");
}

}  // namespace
