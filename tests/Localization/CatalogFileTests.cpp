/*
 * Feeds files to readCatalog and checks which are used and which give an empty catalog, the one
 * sign of refusal, as no test expects an exception. Broken and valid JSON comes from the fixtures
 * folder, while the file system cases, such as a missing file, a FIFO or a device, are built in a
 * temporary folder of their own. Some tests pass the catalog on to InstallerLocalization to see
 * the text a user would get. The tests share no changing state and can run in any order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "InstallerCore/Localization.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"
#include "support/Unprivileged.hpp"

using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;
using TalvoTest::TemporaryDirectory;
using TalvoTest::writeFile;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(TALVO_FIXTURES_DIR) / "catalogs";

// Each broken file yields an empty catalog, so a German user gets the built-in English texts.
class BrokenCatalog : public testing::TestWithParam<const char*> {};

TEST_P(BrokenCatalog, GivesAnEmptyCatalogAndEnglishTexts) {
  const std::filesystem::path file = fixtures / GetParam();
  // A missing file gives an empty catalog too, so without this check a misspelt fixture name would
  // pass unnoticed.
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file;
  const InstallerLocalization::Catalog catalog = InstallerLocalization::readCatalog(file);
  // The whole catalog must be empty, so languages read before the faulty place may not be kept
  // either.
  EXPECT_TRUE(catalog.empty());
  InstallerLocalization localization(catalog, {"de-DE"});
  EXPECT_EQ(localization.language(), "en-US");
  EXPECT_EQ(localization.text(InstallerMessage::retry), "Retry");
}

// The prefix is left empty, so the test names start directly with BrokenCatalog.
INSTANTIATE_TEST_SUITE_P(
    , BrokenCatalog,
    testing::Values("numeric-value.json", "null-value.json", "boolean-value.json",
                    "array-value.json", "nested-object-value.json", "language-not-an-object.json",
                    "language-is-an-array.json", "top-level-array.json", "top-level-string.json",
                    "top-level-null.json", "empty-file.json", "truncated.json",
                    "trailing-document.json", "trailing-comma.json", "comment.json",
                    "invalid-utf8.json", "unquoted-key.json", "number-in-later-language.json"),
    [](const testing::TestParamInfo<const char*>& info) {
      // GoogleTest accepts just letters, digits and underscores in these names, so the part before
      // the first dot, such as numeric-value, goes through testName. The results must also differ
      // from one another.
      const std::string file = info.param;
      return TalvoTest::testName(file.substr(0, file.find('.')));
    });

TEST(CatalogFile, PartialCatalogIsKeptAsWritten) {
  const InstallerLocalization::Catalog catalog =
      InstallerLocalization::readCatalog(fixtures / "valid-partial.json");
  // Reading does not filter: an empty text, a language without entries and an unknown key all
  // stay. The last value includes a character outside the Basic Multilingual Plane, which must
  // come through whole.
  const InstallerLocalization::Catalog expected{
      {"de-DE", {{"common_retry", "Wiederholen"}, {"desktop_installer_paused", ""}}},
      {"fr-FR", {}},
      {"x-unknown", {{"not_a_message_key", "kept"}, {"common_retry", "\u00c9\U0001F600"}}},
  };
  EXPECT_EQ(catalog, expected);
}

// The mark at the start must neither cause a refusal nor end up in the result.
TEST(CatalogFile, ByteOrderMarkIsAccepted) {
  const InstallerLocalization::Catalog expected{{"de-DE", {{"common_retry", "Wiederholen"}}}};
  EXPECT_EQ(InstallerLocalization::readCatalog(fixtures / "valid-with-byte-order-mark.json"),
            expected);
}

// Languages are replaced, not merged: the comparison covers the whole catalog, so a key left over
// from the earlier block would fail it.
TEST(CatalogFile, RepeatedLanguageReplacesTheEarlierOne) {
  const InstallerLocalization::Catalog expected{
      {"de-DE", {{"desktop_installer_paused", "Zweiter"}}}};
  EXPECT_EQ(InstallerLocalization::readCatalog(fixtures / "valid-duplicate-language.json"),
            expected);
}

// The result equals that of a refused file, so a caller cannot tell the two apart by the catalog
// alone.
TEST(CatalogFile, EmptyObjectIsAnEmptyCatalog) {
  EXPECT_TRUE(InstallerLocalization::readCatalog(fixtures / "valid-empty-object.json").empty());
}

TEST(CatalogFile, MissingFileOrFolder) {
  TemporaryDirectory directory;
  EXPECT_TRUE(
      InstallerLocalization::readCatalog(directory.path() / "installer-locales.json").empty());
  EXPECT_TRUE(InstallerLocalization::readCatalog(directory.path() / "absent" / "x.json").empty());
  EXPECT_TRUE(InstallerLocalization::readCatalog("").empty());
}

// On POSIX systems a directory can be opened for reading and fails only at the read, so a
// successful open does not prove there is a file to parse.
TEST(CatalogFile, DirectoryInItsPlace) {
  TemporaryDirectory directory;
  std::filesystem::create_directory(directory.path() / "installer-locales.json");
  EXPECT_TRUE(
      InstallerLocalization::readCatalog(directory.path() / "installer-locales.json").empty());
}

TEST(CatalogFile, FifoInItsPlaceDoesNotBlock) {
  TemporaryDirectory directory;
  const std::filesystem::path fifo = directory.path() / "installer-locales.json";
  // Fatal because, without the FIFO, the path would be a missing file and the test would pass for
  // the wrong reason. A reader that did wait would hang here rather than fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer; the reader must refuse it at once.
  EXPECT_TRUE(InstallerLocalization::readCatalog(fifo).empty());
}

TEST(CatalogFile, DeviceInItsPlace) {
  TemporaryDirectory directory;
  const std::filesystem::path link = directory.path() / "installer-locales.json";
  // The device delivers zero bytes without end, so reading to the end of the file would not
  // finish. Links to catalogs are followed, as the next test shows, so the decision has to rest on
  // the target's type and not on the link.
  std::filesystem::create_symlink("/dev/zero", link);
  EXPECT_TRUE(InstallerLocalization::readCatalog(link).empty());
}

TEST(CatalogFile, SymbolicLinkToACatalogIsFollowed) {
  TemporaryDirectory directory;
  const std::filesystem::path link = directory.path() / "installer-locales.json";
  std::filesystem::create_symlink(fixtures / "valid-partial.json", link);
  // Three is the number of languages in this fixture: de-DE, fr-FR and x-unknown.
  EXPECT_EQ(InstallerLocalization::readCatalog(link).size(), 3u);
}

// As root, permissions do not keep the reader out: the check runs in a child that has no
// privilege over files. Beside the unreadable file lies a readable one, so that the child is
// shown to reach the folder and the empty catalog can only come from the file's own mode.
TEST(CatalogFile, UnreadableFile) {
  TemporaryDirectory directory;
  // The child must be able to pass through the folder without owning it, which takes the execute
  // permission for others.
  std::filesystem::permissions(directory.path(), std::filesystem::perms(0755));
  const std::string document = R"({"de-DE":{"common_retry":"Wiederholen"}})";
  const std::filesystem::path readable = directory.path() / "readable.json";
  const std::filesystem::path file = directory.path() / "installer-locales.json";
  writeFile(readable, document);
  writeFile(file, document);
  std::filesystem::permissions(readable, std::filesystem::perms(0644));
  std::filesystem::permissions(file, std::filesystem::perms::none);
  // The child answers through its return value: 0 when the protected file gives an empty catalog,
  // 1 when even the readable one fails, 2 when the protected file was read after all.
  EXPECT_EQ(TalvoTest::runUnprivileged([&] {
              if (InstallerLocalization::readCatalog(readable).size() != 1) {
                return 1;  // the child cannot reach the folder: the check would prove nothing
              }
              return InstallerLocalization::readCatalog(file).empty() ? 0 : 2;
            }),
            0);
}

// Builds a JSON object with languages x-l0, x-l1 and so on, each giving every installer message a
// text of textLength letters. Nothing is escaped, so the message keys must not need it.
std::string largeCatalog(int languages, std::size_t textLength) {
  std::string json = "{";
  for (int i = 0; i < languages; ++i) {
    json += (i ? ",\"x-l" : "\"x-l") + std::to_string(i) + "\":{";
    for (InstallerMessage message : InstallerCore::allInstallerMessages()) {
      json.append("\"")
          .append(rawValue(message))
          .append("\":\"")
          .append(textLength, 'a')
          .append("\",");
    }
    // Overwrites the comma after the last entry with the closing brace. This needs at least one
    // message, or it would replace the opening brace instead.
    json.back() = '}';
  }
  return json + "}";
}

TEST(CatalogFile, LargeValidCatalogIsUsed) {
  TemporaryDirectory directory;
  const std::filesystem::path file = directory.path() / "installer-locales.json";
  // About 9 MB: hundreds of times any real catalog.
  writeFile(file, largeCatalog(1000, 500));
  const InstallerLocalization::Catalog catalog = InstallerLocalization::readCatalog(file);
  ASSERT_EQ(catalog.size(), 1000u);
  // The last language written is the one looked up, so a file cut off on the way would not pass.
  EXPECT_EQ(catalog.at("x-l999").at("common_retry"), std::string(500, 'a'));
  EXPECT_EQ(InstallerLocalization(catalog, {"x-l7"}).text(InstallerMessage::checking),
            std::string(500, 'a'));
}

TEST(CatalogFile, AbsurdlyLargeFileIsRefusedWhole) {
  TemporaryDirectory directory;
  const std::filesystem::path file = directory.path() / "installer-locales.json";
  // A valid catalog followed by 80 MiB of white space: still valid JSON, but no real catalog is
  // anywhere near this size.
  {
    // The inner scope closes the stream, and so flushes it, before the catalog is read. The spaces
    // come to 83,886,080 bytes.
    std::ofstream out(file, std::ios::binary);
    out << R"({"de-DE":{"common_retry":"Wiederholen"}})";
    const std::string spaces(1024 * 1024, ' ');
    for (int i = 0; i < 80; ++i) {
      out << spaces;
    }
    ASSERT_TRUE(out.good());
  }
  // Reading just the first part would still find a complete German catalog, so an empty result
  // shows that the file was refused and not shortened.
  EXPECT_TRUE(InstallerLocalization::readCatalog(file).empty());
}

}  // namespace
