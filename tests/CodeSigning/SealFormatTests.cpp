/*
 * Checks the XML seal that lists a bundle's files, folders and nested bundles. Most tests feed
 * BundleSeal::decode a text assembled by Parts with one member swapped, then compare the decoded
 * tables or the exact error message. Two others start from the opposite end: one encodes a seal
 * built in memory and decodes it again, the other signs a bundle on disk and decodes the seal file
 * that signing left there.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/PropertyList.hpp"

namespace {

using Platform::BundleSeal;
using Platform::SealedItem;

// Base64 of 32 zero bytes, and of one byte fewer and more.
const std::string digest32 = std::string(43, 'A') + "=";
// All three texts are 44 characters, that is 11 groups of four, which hold 33 bytes less one per
// padding sign. Only the decoded length tells them apart, so a check on the length of the text
// would miss the bad ones.
const std::string digest31 = std::string(42, 'A') + "==";
const std::string digest33 = std::string(44, 'A');

// A seal written by hand, one top-level member per part, so that a case can drop, retype or
// add to any of them and so show one fault at a time.
struct Parts {
  // Each member holds its key together with its value, so clearing the string removes the whole
  // member from the seal and replacing it can rename the key.
  std::string format = "<key>format</key><integer>2</integer>";
  std::string identifier = "<key>identifier</key><string>com.example.talvo</string>";
  // Property list integers are decimal, so mode 0644 is written as 420. The second entry shows the
  // other shape an entry may take: a symlink has its target alone, without digest or mode.
  std::string files =
      "<key>files</key><dict>"
      "<key>Contents/Info.plist</key><dict><key>sha256</key><data>" +
      digest32 +
      "</data><key>mode</key><integer>420</integer></dict>"
      "<key>Contents/Resources/current.txt</key><dict><key>symlink</key>"
      "<string>readme.txt</string></dict>"
      "</dict>";
  // 493 is 0755, and 1517 is 02755, as 1024 for the set-group-ID bit plus 493. The nested bundle's
  // own folder is listed here as well as in the nested table.
  std::string folders =
      "<key>folders</key><dict>"
      "<key>Contents</key><dict><key>mode</key><integer>493</integer></dict>"
      "<key>Contents/Frameworks/Helper.framework</key><dict><key>mode</key><integer>1517</integer>"
      "</dict></dict>";
  // The digest here stands for the nested bundle's seal, which decode returns as sealHash, not for
  // any one of its files.
  std::string nested =
      "<key>nested</key><dict><key>Contents/Frameworks/Helper.framework</key><dict>"
      "<key>identifier</key><string>com.example.helper</string><key>seal</key><data>" +
      digest32 + "</data></dict></dict>";

  // Nothing is checked or escaped here, so a part can put broken or surplus XML into the
  // dictionary.
  std::string xml() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + format +
           identifier + files + folders + nested + "</dict></plist>\n";
  }
};

// The members of a file's and a nested bundle's entry.
std::string sha256(const std::string& digest) {
  return "<key>sha256</key><data>" + digest + "</data>";
}
// The valid mode member, shared by the cases whose fault lies elsewhere in the entry.
const std::string mode644 = "<key>mode</key><integer>420</integer>";
std::string nestedEntry(const std::string& identifier, const std::string& digest) {
  // Returns the entry with its dict tags, unlike the members given to filesWith and foldersWith,
  // so that nestedWith can also be given something that is not a dictionary.
  return "<dict><key>identifier</key><string>" + identifier + "</string><key>seal</key><data>" +
         digest + "</data></dict>";
}
// The files member holding one entry made of `members` under `path`.
std::string filesWith(const std::string& path, const std::string& members) {
  // The result takes the place of the whole files member, so the two default entries are gone and
  // the one under test is the only file in the seal.
  return "<key>files</key><dict><key>" + path + "</key><dict>" + members + "</dict></dict>";
}
// The files member holding one sound file entry under `path`.
std::string fileAt(const std::string& path) {
  // With digest and mode both valid, a refusal can only come from the path.
  return filesWith(path, sha256(digest32) + mode644);
}
// The folders member holding one entry made of `members` under `path`.
std::string foldersWith(const std::string& path, const std::string& members) {
  return "<key>folders</key><dict><key>" + path + "</key><dict>" + members + "</dict></dict>";
}
// The nested member holding `entry` under `path`.
std::string nestedWith(const std::string& path, const std::string& entry) {
  return "<key>nested</key><dict><key>" + path + "</key>" + entry + "</dict>";
}

TEST(BundleSeal, DecodesTheSealAsWritten) {
  auto seal = BundleSeal::decode(Parts().xml());
  EXPECT_EQ(seal.identifier, "com.example.talvo");
  ASSERT_EQ(seal.files.size(), 2U);
  const auto& info = seal.files.at("Contents/Info.plist");
  EXPECT_EQ(info.type, SealedItem::Type::file);
  // Digests are kept as raw bytes, not as base64 or hex text, hence 32 NUL characters.
  EXPECT_EQ(info.sha256, std::string(32, '\0'));
  EXPECT_EQ(info.mode, 0644U);
  const auto& link = seal.files.at("Contents/Resources/current.txt");
  EXPECT_EQ(link.type, SealedItem::Type::symlink);
  EXPECT_EQ(link.target, "readme.txt");
  ASSERT_EQ(seal.nested.size(), 1U);
  EXPECT_EQ(seal.nested.at("Contents/Frameworks/Helper.framework").identifier,
            "com.example.helper");
  EXPECT_EQ(seal.nested.at("Contents/Frameworks/Helper.framework").sealHash, std::string(32, '\0'));
  // Compares the whole map, so a surplus folder fails too. The modes are octal here: 493 and 1517
  // in the XML must come back as 0755 and 02755, with the set-group-ID bit kept.
  EXPECT_EQ(seal.folders,
            (std::map<std::string, std::uint32_t>{
                {"Contents", 0755}, {"Contents/Frameworks/Helper.framework", 02755}}));

  // The order of the members does not matter, nor do empty tables.
  Parts reordered;
  // Since each part carries its own key, the swap just moves nested to the front of the dictionary
  // and format to the end.
  std::swap(reordered.format, reordered.nested);
  EXPECT_EQ(BundleSeal::decode(reordered.xml()).files.size(), 2U);
  Parts empty;
  empty.files = "<key>files</key><dict/>";
  empty.folders = "<key>folders</key><dict/>";
  empty.nested = "<key>nested</key><dict/>";
  auto bare = BundleSeal::decode(empty.xml());
  EXPECT_TRUE(bare.files.empty());
  EXPECT_TRUE(bare.folders.empty());
  EXPECT_TRUE(bare.nested.empty());
  // The widest mode there is.
  Parts widest;
  // 4095 is 07777, all twelve permission bits. One more, 4096, is refused in the malformed cases
  // below.
  widest.files = filesWith("a", sha256(digest32) + "<key>mode</key><integer>4095</integer>");
  EXPECT_EQ(BundleSeal::decode(widest.xml()).files.at("a").mode, 07777U);
}

TEST(BundleSeal, EncodesWhatItDecodes) {
  BundleSeal seal;
  seal.identifier = "com.example.talvo";
  // The fields are type, digest, mode and link target, in that order. A file leaves the target
  // empty.
  seal.files["Contents/MacOS/Talvo"] = {SealedItem::Type::file, std::string(32, '\x5a'), 0755, {}};
  // A symlink leaves digest and mode at their empty values, and the loop below expects them back
  // unchanged. Its target may contain dot-dot, which decode refuses in a path that is a key.
  seal.files["Contents/Resources/link"] = {SealedItem::Type::symlink, {}, 0, "../Info.plist"};
  // The path needs XML escaping and holds a character outside ASCII, and the digest bytes are not
  // valid UTF-8, so each would be damaged if written into the XML as it is.
  seal.files["Contents/Resources/name with <&> and ü"] = {
      SealedItem::Type::file, std::string(32, '\xff'), 0600, {}};
  seal.nested["Contents/Frameworks/Helper.framework"] = {"com.example.helper",
                                                         std::string(32, '\x01')};
  seal.folders = {{"Contents", 0755}, {"Contents/Resources", 02750}};
  std::string xml = seal.encode();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // matters because decode refuses a text that has even one space before the declaration.
  EXPECT_EQ(xml.rfind("<?xml", 0), 0U);
  auto decoded = BundleSeal::decode(xml);
  EXPECT_EQ(decoded.identifier, seal.identifier);
  // With equal sizes, finding each original path below also proves that decoding added none.
  ASSERT_EQ(decoded.files.size(), seal.files.size());
  for (const auto& [path, item] : seal.files) {
    const auto& read = decoded.files.at(path);
    EXPECT_EQ(read.type, item.type) << path;
    EXPECT_EQ(read.sha256, item.sha256) << path;
    EXPECT_EQ(read.mode, item.mode) << path;
    EXPECT_EQ(read.target, item.target) << path;
  }
  EXPECT_EQ(decoded.folders, seal.folders);
  ASSERT_EQ(decoded.nested.size(), 1U);
  EXPECT_EQ(decoded.nested.begin()->second.identifier, "com.example.helper");
  EXPECT_EQ(decoded.nested.begin()->second.sealHash, std::string(32, '\x01'));
}

TEST(BundleSeal, RefusesWhatIsNotAnXMLDictionary) {
  // A binary property list is refused here even though its content could be read, and so is
  // leading whitespace. Text that does begin as XML but breaks off gets the later message, the
  // same as a well-formed array.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not an XML property list"},
      {Platform::PropertyList(Platform::PropertyList::Dictionary{{"format", 1}}).binary(),
       "not an XML property list"},
      {" " + Parts().xml(), "not an XML property list"},
      {"<?xml version=\"1.0\"?><plist><dict>", "not a dictionary"},
      {"<?xml version=\"1.0\"?><plist><array/></plist>", "not a dictionary"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      BundleSeal::decode(text);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Platform::CodeSigningError& error) {
      EXPECT_EQ(error.what(), "Malformed CodeResources: " + reason) << text;
    }
  }
}

// With --deep, each nested bundle is sealed under its own CFBundleIdentifier when its Info.plist
// has a usable one, else under the parent's identifier and the bundle's name.
TEST(BundleSeal, RecordsEachNestedBundleUnderItsOwnOrADerivedIdentifier) {
  using Platform::PropertyList;
  struct Case {
    const char* name;
    // Kept apart from a file with useless content: both must lead to the derived identifier, but
    // by different routes.
    std::optional<std::string> info;  // nothing: no Info.plist
    std::string identifier;
  };
  // Takes a PropertyList rather than a string, so that a case can store a number under the key.
  auto withIdentifier = [](PropertyList value) {
    return PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", std::move(value)}});
  };
  // The first two rows show that XML and binary Info.plist files both count. The others fall back
  // to the parent's identifier, a dot and the folder's name without its extension, as in
  // com.example.talvo.NoInfo. An empty identifier or one with a space counts as unusable.
  const Case cases[] = {
      {"Own", withIdentifier("com.example.own").xml(), "com.example.own"},
      {"OwnBinary", withIdentifier("com.example.binary").binary(), "com.example.binary"},
      {"NoInfo", std::nullopt, "com.example.talvo.NoInfo"},
      {"Unparsable", "<plist><dict><key>", "com.example.talvo.Unparsable"},
      {"NotADictionary", PropertyList(PropertyList::Array{"com.example.x"}).xml(),
       "com.example.talvo.NotADictionary"},
      {"NotAString", withIdentifier(7).xml(), "com.example.talvo.NotAString"},
      {"Unusable", withIdentifier("com.example.has space").xml(), "com.example.talvo.Unusable"},
      {"Empty", withIdentifier("").xml(), "com.example.talvo.Empty"},
  };
  SigningTest::TemporaryDirectory directory;
  auto identity = PublisherIdentity::create("ABCDE12345", "Example Publisher");
  auto app = SigningTest::makeBundle(directory.path());
  // All plug-ins are in place before the single signing below, so one seal must record them all
  // and a bad Info.plist in one may not stop the others.
  for (const auto& c : cases) {
    auto plugIn = app / "Contents/PlugIns" / (std::string(c.name) + ".bundle");
    SigningTest::writeFile(plugIn / "Contents/MacOS" / c.name, "plug-in\n", 0755);
    if (c.info) {
      SigningTest::writeFile(plugIn / "Contents/Info.plist", *c.info);
    }
  }
  Platform::CodeSigning::signBundle(app, SigningTest::signingIdentity(identity),
                                    "com.example.talvo", true);
  auto seal = BundleSeal::decode(SigningTest::readFile(app / Platform::codeResourcesPath));
  for (const auto& c : cases) {
    auto found = seal.nested.find("Contents/PlugIns/" + std::string(c.name) + ".bundle");
    // Ends the test when the entry is missing, since the next line dereferences the iterator.
    ASSERT_NE(found, seal.nested.end()) << c.name;
    EXPECT_EQ(found->second.identifier, c.identifier) << c.name;
  }

  // A name that cannot form an identifier either stops the signing.
  SigningTest::writeFile(app / "Contents/PlugIns/Bad Name.bundle/Contents/MacOS/x", "x\n", 0755);
  // This plug-in has no Info.plist, so its identifier would have to be com.example.talvo.Bad Name,
  // and the space rules that out. Signing then throws for the whole app instead of leaving the
  // plug-in out.
  EXPECT_THROW(Platform::CodeSigning::signBundle(app, SigningTest::signingIdentity(identity),
                                                 "com.example.talvo", true),
               Platform::CodeSigningError);
}

// A seal with one part replaced, and the end of the message that refuses it ("" where only
// the refusal itself is fixed).
struct Malformed {
  const char* name;
  // A pointer to member, so that a row can choose the string of Parts to overwrite and one test
  // body serves them all.
  std::string Parts::*part;
  std::string replacement;
  const char* reason;
};

// Dropping a key gives "unexpected keys", while exchanging it for another, which keeps the count
// at five, gives "missing". A format of -1 is reported as its unsigned 64-bit value, 2^64 - 1. The
// table uses digest32, mode644 and the other string constants while it is being built, so it must
// stay below them: objects in one file are initialized in the order of their definitions.
const Malformed malformedSeals[] = {
    {"ExtraMember", &Parts::nested, Parts().nested + "<key>x</key><true/>", "unexpected keys"},
    {"FormatMissing", &Parts::format, "", "unexpected keys"},
    {"FormatReplacedByAnother", &Parts::format, "<key>version</key><integer>1</integer>",
     "missing \"format\""},
    // The first format sealed no folders: a bundle sealed so is not accepted.
    {"FormatOne", &Parts::format, "<key>format</key><integer>1</integer>", "unknown format 1"},
    {"FormatThree", &Parts::format, "<key>format</key><integer>3</integer>", "unknown format 3"},
    {"FormatNegative", &Parts::format, "<key>format</key><integer>-1</integer>",
     "unknown format 18446744073709551615"},
    {"FormatAsString", &Parts::format, "<key>format</key><string>1</string>",
     "missing or mistyped \"format\""},
    {"FormatAsReal", &Parts::format, "<key>format</key><real>1</real>",
     "missing or mistyped \"format\""},
    {"IdentifierEmpty", &Parts::identifier, "<key>identifier</key><string/>",
     "an empty identifier"},
    {"IdentifierAsData", &Parts::identifier, "<key>identifier</key><data>AAAA</data>",
     "missing or mistyped \"identifier\""},
    {"FilesAsArray", &Parts::files, "<key>files</key><array/>", "missing or mistyped \"files\""},
    {"FoldersMissing", &Parts::folders, "", "unexpected keys"},
    {"FoldersAsArray", &Parts::folders, "<key>folders</key><array/>",
     "missing or mistyped \"folders\""},
    {"FolderModeMissing", &Parts::folders, foldersWith("a", ""), "unexpected keys"},
    {"FolderModeTooWide", &Parts::folders,
     foldersWith("a", "<key>mode</key><integer>4096</integer>"), "an invalid mode for a"},
    {"FolderWithADigest", &Parts::folders, foldersWith("a", mode644 + sha256(digest32)),
     "unexpected keys"},
    {"FolderPathLeaves", &Parts::folders, foldersWith("a/..", mode644),
     "a path that leaves the bundle: a/.."},
    {"FolderAlsoAFile", &Parts::folders, foldersWith("Contents/Info.plist", mode644),
     "a folder that is also sealed as a file: Contents/Info.plist"},
    {"NestedAsString", &Parts::nested, "<key>nested</key><string/>",
     "missing or mistyped \"nested\""},
    {"FileEntryNotADictionary", &Parts::files,
     "<key>files</key><dict><key>a</key><string>x</string></dict>", "unexpected keys"},
    {"FileEntryAUID", &Parts::files, filesWith("a", "<key>CF$UID</key><integer>1</integer>"), ""},
    {"FileDigestShort", &Parts::files, filesWith("a", sha256(digest31) + mode644),
     "a digest that is not 32 bytes"},
    {"FileDigestLong", &Parts::files, filesWith("a", sha256(digest33) + mode644),
     "a digest that is not 32 bytes"},
    {"FileDigestAsString", &Parts::files,
     filesWith("a", "<key>sha256</key><string>" + digest32 + "</string>" + mode644),
     "missing or mistyped \"sha256\""},
    // The parser drops a key without a value.
    {"FileModeMissingItsValue", &Parts::files, filesWith("a", sha256(digest32) + "<key>mode</key>"),
     "unexpected keys"},
    {"FileModeAsString", &Parts::files,
     filesWith("a", sha256(digest32) + "<key>mode</key><string>420</string>"),
     "missing or mistyped \"mode\""},
    {"FileModeTooWide", &Parts::files,
     filesWith("a", sha256(digest32) + "<key>mode</key><integer>4096</integer>"),
     "an invalid mode for a"},
    {"FileModeNegative", &Parts::files,
     filesWith("a", sha256(digest32) + "<key>mode</key><integer>-1</integer>"),
     "an invalid mode for a"},
    {"FileWithAnExtraKey", &Parts::files,
     filesWith("a", sha256(digest32) + mode644 + "<key>owner</key><integer>0</integer>"),
     "unexpected keys"},
    {"SymlinkWithADigest", &Parts::files,
     filesWith("a", "<key>symlink</key><string>b</string>" + sha256(digest32)), "unexpected keys"},
    {"SymlinkAsInteger", &Parts::files, filesWith("a", "<key>symlink</key><integer>1</integer>"),
     "missing or mistyped \"symlink\""},
    {"PathEmpty", &Parts::files, fileAt(""), "a path that is not relative: "},
    {"PathAbsolute", &Parts::files, fileAt("/etc/passwd"),
     "a path that is not relative: /etc/passwd"},
    {"PathWithDotDot", &Parts::files, fileAt("a/../../b"),
     "a path that leaves the bundle: a/../../b"},
    {"PathDotDot", &Parts::files, fileAt(".."), "a path that leaves the bundle: .."},
    {"PathWithDot", &Parts::files, fileAt("./a"), "a path that leaves the bundle: ./a"},
    {"PathWithEmptyComponent", &Parts::files, fileAt("a//b"),
     "a path that leaves the bundle: a//b"},
    {"PathWithTrailingSlash", &Parts::files, fileAt("a/"), "a path that leaves the bundle: a/"},
    {"NestedPathLeaves", &Parts::nested, nestedWith("../X.app", nestedEntry("x", digest32)),
     "a path that leaves the bundle: ../X.app"},
    {"NestedNotADictionary", &Parts::nested, nestedWith("X.app", "<true/>"), "unexpected keys"},
    {"NestedIdentifierEmpty", &Parts::nested, nestedWith("X.app", nestedEntry("", digest32)),
     "an empty nested identifier"},
    {"NestedSealShort", &Parts::nested, nestedWith("X.app", nestedEntry("x", digest31)),
     "a digest that is not 32 bytes"},
    {"NestedSealMissing", &Parts::nested,
     nestedWith("X.app", "<dict><key>identifier</key><string>x</string></dict>"),
     "unexpected keys"},
    {"NestedIdentifierAsInteger", &Parts::nested,
     nestedWith("X.app", "<dict><key>identifier</key><integer>1</integer><key>seal</key><data>" +
                             digest32 + "</data></dict>"),
     "missing or mistyped \"identifier\""},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Malformed. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Malformed& seal, std::ostream* out) {
  *out << seal.name;
}

class MalformedSeal : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedSeal, IsRefusedWithItsReason) {
  Parts parts;
  // The call and the member access bind tighter than the pointer-to-member operator, so this
  // assigns to the string that the row's part selects. The other four members stay valid.
  parts.*GetParam().part = GetParam().replacement;
  try {
    BundleSeal::decode(parts.xml());
    FAIL() << "accepted";
  } catch (const Platform::CodeSigningError& error) {
    std::string message = error.what();
    std::string expected = std::string("Malformed CodeResources: ") + GetParam().reason;
    // Tests the first character: an empty reason means that only the prefix of the message is
    // compared, as in the FileEntryAUID row.
    if (*GetParam().reason) {
      EXPECT_EQ(message, expected);
    } else {
      EXPECT_EQ(message.rfind("Malformed CodeResources: ", 0), 0U) << message;
    }
  }
}

// Uses the row's name in place of an index in the test's name. GoogleTest therefore needs each
// name to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Seals, MalformedSeal, testing::ValuesIn(malformedSeals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
