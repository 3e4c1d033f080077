#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

// Info.plist files as the tools that make bundles write them: XML with or without a byte order
// mark and with either line ending, binary, with every other kind of value around the two keys
// that are read. A file that is not a property list at all is the platform's parse error; one
// that is, but lacks a usable identity, is the installer's own error.

namespace {

namespace fs = std::filesystem;
using InstallerCore::ApplicationMetadata;
using InstallerCore::InstallerError;
using Platform::PropertyList;

struct Identity {
  std::string bundleID, version;
  friend bool operator==(const Identity&, const Identity&) = default;
};
struct ParseError {
  friend bool operator==(const ParseError&, const ParseError&) = default;
};
// What reading should give: the identity, the installer's message, or the platform's parse error.
using Outcome = std::variant<Identity, std::string, ParseError>;

Outcome readBundle(const fs::path& bundle) {
  try {
    auto metadata = ApplicationMetadata::read(bundle);
    return Identity{metadata.bundleID, metadata.version};
  } catch (const InstallerError& error) {
    return error.message();
  } catch (const Platform::PropertyListError&) {
    return ParseError{};
  }
}

std::string describe(const Outcome& outcome) {
  if (const auto* identity = std::get_if<Identity>(&outcome)) {
    return "identity [" + identity->bundleID + "] [" + identity->version + "]";
  }
  if (const auto* message = std::get_if<std::string>(&outcome)) {
    return "error \"" + *message + "\"";
  }
  return "parse error";
}

const std::string xmlHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string xml(const std::string& body) {
  return xmlHeader + "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string withCRLF(std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    text.replace(at, 1, "\r\n");
  }
  return text;
}

const std::string identityXML =
    "\t<key>CFBundleIdentifier</key>\n\t<string>com.talvo.desktop</string>\n"
    "\t<key>CFBundleShortVersionString</key>\n\t<string>2.4.1</string>\n";

// A dictionary as a full application's Info.plist holds one: the two keys among values of every
// kind.
PropertyList::Dictionary fullInfo(std::string bundleID, std::string version) {
  return {
      {"CFBundleIdentifier", std::move(bundleID)},
      {"CFBundleShortVersionString", std::move(version)},
      {"CFBundleExecutable", "Talvo"},
      {"CFBundleVersion", "2410"},
      {"LSMinimumSystemVersion", "12.0"},
      {"NSHighResolutionCapable", true},
      {"LSApplicationCategoryType", "public.app-category.productivity"},
      {"TalvoBuildNumber", 2410},
      {"TalvoScale", 1.5},
      {"TalvoBuilt",
       PropertyList::Date{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))}},
      {"TalvoSeed", PropertyList::Data{std::string("\0\x01\xff", 3)}},
      {"CFBundleURLTypes", PropertyList::Array{PropertyList::Dictionary{
                               {"CFBundleURLSchemes", PropertyList::Array{"talvo"}}}}},
  };
}

TEST(InfoPlistForms, AreReadAsTheSystemReadsThem) {
  TalvoTest::TemporaryDirectory directory;
  const Identity talvo{"com.talvo.desktop", "2.4.1"};
  const std::string missing = "Missing application identity or version";
  const std::string binary = PropertyList(fullInfo("com.talvo.desktop", "2.4.1")).binary();
  const std::pair<const char*, std::pair<std::string, Outcome>> cases[] = {
      {"xml", {xml(identityXML), talvo}},
      {"xml-with-byte-order-mark", {"\xEF\xBB\xBF" + xml(identityXML), talvo}},
      {"xml-with-crlf", {withCRLF(xml(identityXML)), talvo}},
      {"xml-full", {PropertyList(fullInfo("com.talvo.desktop", "2.4.1")).xml(), talvo}},
      {"binary-full", {binary, talvo}},
      {"non-ascii",
       {PropertyList(fullInfo("jp.トークボ.desktop", "2.4.1")).binary(),
        Identity{"jp.トークボ.desktop", "2.4.1"}}},
      {"escaped-xml",
       {xml("<key>CFBundleIdentifier</key><string>com.talvo&amp;co</string>"
            "<key>CFBundleShortVersionString</key><string>1.0&#46;0</string>"),
        Identity{"com.talvo&co", "1.0.0"}}},
      // Property lists without a usable identity.
      {"empty-dictionary", {xml(""), missing}},
      {"identifier-as-data",
       {xml("<key>CFBundleIdentifier</key><data>Y29tLnRhbHZv</data>"
            "<key>CFBundleShortVersionString</key><string>1.0</string>"),
        missing}},
      {"identity-nested-one-level",
       {PropertyList(PropertyList::Dictionary{
                         {"Info", PropertyList::Dictionary{{"CFBundleIdentifier", "com.talvo"},
                                                           {"CFBundleShortVersionString", "1"}}}})
            .xml(),
        missing}},
      {"binary-empty-version", {PropertyList(fullInfo("com.talvo.desktop", "")).binary(), missing}},
      // Not property lists at all.
      {"empty-file", {"", ParseError{}}},
      {"text", {"CFBundleIdentifier = com.talvo.desktop\n", ParseError{}}},
      {"json", {R"({"CFBundleIdentifier":"a","CFBundleShortVersionString":"1"})", ParseError{}}},
      {"xml-cut-short", {xml(identityXML).substr(0, xmlHeader.size() + 60), ParseError{}}},
      {"binary-cut-short", {binary.substr(0, binary.size() / 2), ParseError{}}},
  };
  for (const auto& [name, test] : cases) {
    const auto& [bytes, expected] = test;
    auto bundle = directory / (std::string(name) + ".app");
    TalvoTest::createFile(bundle / "Contents" / "Info.plist", bytes);
    auto actual = readBundle(bundle);
    EXPECT_EQ(actual, expected) << name << ": got " << describe(actual) << ", expected "
                                << describe(expected);
  }
}

}  // namespace
