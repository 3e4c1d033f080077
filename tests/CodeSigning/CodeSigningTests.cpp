/*
 * Signs a sample bundle, changes it or its signer, and compares the status of the validity check
 * with the expected one. The SignedBundle fixture creates a publisher, a host that trusts the
 * publisher's root, and a bundle signed with both nested levels. Its check method then turns the
 * path into static code, compiles the requirement text if there is one, and validates. A table of
 * tampering steps runs through that same method. The remaining tests cover certificates, flags,
 * the signer's own refusals, reading key files and the signer's details.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <functional>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSigning.hpp"

namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using namespace SigningTest;

// 25 is 1 + 8 + 16. Those are the only bits the check accepts; any other bit yields invalidFlags.
constexpr std::uint32_t installerFlags = 25;  // strict, nested code, all architectures
// The same text stands literally inside the expected common names and in some requirements below,
// so changing it here alone breaks those tests.
const char* const teamID = "ABCDE12345";
// The table edits this identifier inside the seal by its length of 17 characters, so a new value
// needs that row adjusted as well.
const char* const bundleID = "com.example.talvo";

// Joins three clauses that must all hold: the anchor, the identifier and the team. The defaults
// match the sample bundle, so a test can spoil one clause and keep the others. The arguments go
// between quotes unescaped and must not contain a quote themselves.
std::string installerRequirement(const std::string& identifier = bundleID,
                                 const std::string& team = teamID) {
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[subject.OU] = \"" + team + "\"";
}

// A signed sample bundle, the publisher who signed it and a host that trusts the publisher.
class SignedBundle : public testing::Test {
 protected:
  // Signing comes last because it seals the tree as it stands at that moment. The final argument
  // also signs the helper framework inside; without it the signer refuses, since makeBundle leaves
  // the helper unsigned.
  void SetUp() override {
    identity = PublisherIdentity::create(teamID, "Example Publisher");
    system = systemTrusting(directory.path(), {&identity.root});
    app = makeBundle(directory.path());
    CS::signBundle(app, signingIdentity(identity), bundleID, true);
  }

  // Returns the status for the bundle as it is on disk now, so a test may change files between
  // calls. The helper statuses are checked with EXPECT, because ASSERT can only be used in
  // functions that return void.
  CS::Status check(std::uint32_t flags, const std::optional<std::string>& requirementText,
                   std::string* detail = nullptr) const {
    auto code = CS::createStaticCode(app);
    EXPECT_EQ(code.status, CS::success);
    // Without this return the code below would dereference an empty optional. The caller gets the
    // status that explains why no static code was made.
    if (!code.value) {
      return code.status;
    }
    // Stays empty when the caller passes no text, and the check then judges the signature and the
    // files without asking who signed.
    std::optional<CS::Requirement> requirement;
    if (requirementText) {
      auto compiled = CS::createRequirement(*requirementText);
      EXPECT_EQ(compiled.status, CS::success);
      requirement = compiled.value;
    }
    return CS::checkValidity(*code.value, flags, requirement, system, detail);
  }

  // Signs the current tree again, helper included. Files changed before this call become part of
  // the new seal; files changed after it count as tampering.
  void resignWith(const CS::SigningIdentity& signer, const std::string& identifier = bundleID) {
    CS::signBundle(app, signer, identifier, true);
  }

  TemporaryDirectory directory;
  PublisherIdentity::Identity identity;
  // Passed anew on every check, so a test can point it at other anchors after the bundle has been
  // signed.
  Platform::System system;
  fs::path app;
};

TEST_F(SignedBundle, IsValidWithTheInstallersFlagsAndRequirement) {
  // Starts with text on purpose: a successful check must clear the string, not merely leave it
  // alone.
  std::string detail = "not cleared";
  EXPECT_EQ(check(installerFlags, installerRequirement(), &detail), CS::success);
  EXPECT_EQ(detail, "");
  // With 25 checked above, these are all eight combinations of the bits 1, 8 and 16. An untouched
  // bundle must pass under each of them.
  for (std::uint32_t flags : {0u, 1u, 8u, 16u, 9u, 17u, 24u}) {
    EXPECT_EQ(check(flags, std::nullopt), CS::success) << flags;
  }
}

TEST_F(SignedBundle, SignatureFilesAreWhereTheFormatSaysAndSealTheTree) {
  auto seal = Platform::BundleSeal::decode(readFile(app / "Contents/_CodeSignature/CodeResources"));
  EXPECT_EQ(seal.identifier, bundleID);
  std::vector<std::string> sealed;
  // The seal is walked in its own order and compared as a list, so the expected paths must stay
  // sorted. The helper's files are missing from that list because the helper is sealed as one
  // nested item, and the signature files are not listed either.
  for (const auto& [path, item] : seal.files) {
    sealed.push_back(path);
  }
  EXPECT_EQ(sealed,
            (std::vector<std::string>{
                "Contents/Info.plist", "Contents/MacOS/Talvo", "Contents/Resources/current.txt",
                "Contents/Resources/en.lproj/strings.json", "Contents/Resources/readme.txt"}));
  EXPECT_EQ(seal.files.at("Contents/Resources/current.txt").type,
            Platform::SealedItem::Type::symlink);
  // A link is sealed by its target text and not by the contents of the file it leads to.
  EXPECT_EQ(seal.files.at("Contents/Resources/current.txt").target, "readme.txt");
  EXPECT_EQ(seal.files.at("Contents/MacOS/Talvo").mode, 0755u);
  // Stops the test if the entry is missing, since at() on the next line would throw.
  ASSERT_EQ(seal.nested.count("Contents/Frameworks/Helper.framework"), 1u);
  EXPECT_EQ(seal.nested.at("Contents/Frameworks/Helper.framework").identifier,
            "com.example.talvo.helper");
  // The signature is detached DER CMS: it parses as such.
  std::string der = readFile(app / "Contents/_CodeSignature/CodeSignature");
  // d2i_CMS_ContentInfo moves the pointer it is given, so it gets this separate one and the string
  // stays usable.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(der.size()));
  ASSERT_NE(cms, nullptr);
  // Detached means that the signed bytes are not inside the CMS structure; they have to be
  // supplied from the seal file when the signature is verified.
  EXPECT_EQ(CMS_is_detached(cms), 1);
  CMS_ContentInfo_free(cms);
}

// One change made to a freshly signed bundle, the flags to check it with and the status that must
// come out. Several changes appear twice with different flags, to show which bit makes them
// matter.
struct Tamper {
  const char* name;
  std::function<void(const fs::path& app)> change;
  std::uint32_t flags;
  CS::Status expected;
};

void writeUnder(const fs::path& app, const char* relative, const std::string& bytes) {
  writeFile(app / relative, bytes);
}

// Altered or missing sealed files fail whatever the flags. Additions, links that leave the bundle
// and extra hard links count only in strict checks, and the state of nested bundles only when
// nested code is checked. When more than one problem applies, the row fixes which status wins.
const Tamper tampers[] = {
    {"ChangedFile",
     [](const fs::path& app) { writeUnder(app, "Contents/Resources/readme.txt", "changed\n"); },
     installerFlags, CS::badResource},
    {"ChangedInfoPlist",
     [](const fs::path& app) {
       // The identifier stays the same, so it is the changed bytes that fail here and not the
       // identifier clause.
       writeUnder(app, "Contents/Info.plist", infoPlist("com.example.talvo", "9.9.9"));
     },
     installerFlags, CS::badResource},
    {"AddedFileStrict",
     [](const fs::path& app) { writeUnder(app, "Contents/Resources/extra.txt", "extra\n"); },
     installerFlags, CS::resourcesNotSealed},
    {"AddedFileAtTheBundleRootStrict",
     [](const fs::path& app) { writeUnder(app, "extra.txt", "extra\n"); }, installerFlags,
     CS::resourcesNotSealed},
    {"AddedFileInSignatureFolderStrict",
     [](const fs::path& app) { writeUnder(app, "Contents/_CodeSignature/extra", "x"); },
     installerFlags, CS::resourcesNotSealed},
    {"AddedFileNotStrict",
     [](const fs::path& app) { writeUnder(app, "Contents/Resources/extra.txt", "extra\n"); },
     CS::checkAllArchitectures | CS::checkNestedCode, CS::success},
    {"RemovedFile", [](const fs::path& app) { fs::remove(app / "Contents/Resources/readme.txt"); },
     installerFlags, CS::resourcesNotFound},
    {"RemovedExecutableNotStrict",
     [](const fs::path& app) { fs::remove(app / "Contents/MacOS/Talvo"); }, 0,
     CS::resourcesNotFound},
    {"ExecutableBitCleared",
     [](const fs::path& app) { fs::permissions(app / "Contents/MacOS/Talvo", fs::perms(0644)); },
     installerFlags, CS::badResource},
    {"SetUIDAdded",
     [](const fs::path& app) { fs::permissions(app / "Contents/MacOS/Talvo", fs::perms(04755)); },
     installerFlags, CS::badResource},
    {"WriteBitsClearedAsOnAReadOnlyVolume",
     [](const fs::path& app) {
       // Losing write bits is tolerated: the executable was sealed as 0755, and 0555 differs from
       // it only in the owner's write bit. The row with 0644 also loses the execute bits and
       // fails, and added write bits fail as well.
       fs::permissions(app / "Contents/MacOS/Talvo", fs::perms(0555));
       fs::permissions(app / "Contents/Info.plist", fs::perms(0444));
     },
     installerFlags, CS::success},
    {"FileOpenedToGroupWriting",
     [](const fs::path& app) { fs::permissions(app / "Contents/Info.plist", fs::perms(0664)); },
     installerFlags, CS::badResource},
    {"FileOpenedToOthersWritingNotStrict",
     [](const fs::path& app) { fs::permissions(app / "Contents/Info.plist", fs::perms(0646)); }, 0,
     CS::badResource},
    {"EmptyFolderAddedStrict",
     [](const fs::path& app) { fs::create_directory(app / "Contents/Resources/empty"); },
     installerFlags, CS::resourcesNotSealed},
    {"EmptyFolderAddedNotStrict",
     [](const fs::path& app) { fs::create_directory(app / "Contents/Resources/empty"); },
     CS::checkNestedCode, CS::success},
    {"FolderOpenedToEveryone",
     [](const fs::path& app) { fs::permissions(app / "Contents/Resources", fs::perms(0777)); },
     installerFlags, CS::badResource},
    {"FolderMadeSetGroupID",
     [](const fs::path& app) { fs::permissions(app / "Contents/Resources", fs::perms(02755)); },
     installerFlags, CS::badResource},
    {"FolderClosedToOthers",
     [](const fs::path& app) { fs::permissions(app / "Contents/MacOS", fs::perms(0750)); },
     installerFlags, CS::badResource},
    {"NestedBundleFolderOpened",
     [](const fs::path& app) {
       // The folder of a nested bundle is held to its mode like any other folder, even though its
       // contents are covered by its own seal.
       fs::permissions(app / "Contents/Frameworks/Helper.framework", fs::perms(0777));
     },
     installerFlags, CS::badResource},
    {"FolderWriteBitsClearedAsOnAReadOnlyVolume",
     [](const fs::path& app) {
       // 0555 keeps the search bits, so the inner folders can still be reached after Contents has
       // been changed.
       for (const char* folder : {"Contents", "Contents/Resources", "Contents/Frameworks"}) {
         fs::permissions(app / folder, fs::perms(0555));
       }
     },
     installerFlags, CS::success},
    {"BundleFolderWritableByOthers",
     [](const fs::path& app) { fs::permissions(app, fs::perms(0757)); }, installerFlags,
     CS::badResource},
    {"BundleFolderWritableByOthersNotStrict",
     [](const fs::path& app) { fs::permissions(app, fs::perms(0757)); }, CS::checkNestedCode,
     CS::success},
    {"SignatureFolderWritableByGroup",
     [](const fs::path& app) { fs::permissions(app / "Contents/_CodeSignature", fs::perms(0775)); },
     installerFlags, CS::badResource},
    {"SealWritableByOthers",
     [](const fs::path& app) {
       // Only the mode changes here; the bytes still match the signature. The seal file therefore
       // needs a mode check of its own.
       fs::permissions(app / "Contents/_CodeSignature/CodeResources", fs::perms(0646));
     },
     installerFlags, CS::badResource},
    // Whoever owns the other name can change the file after it was checked.
    {"SealedFileHardLinkedFromOutside",
     [](const fs::path& app) {
       // The second name raises the file's link count to two without touching content or mode, so
       // the count is the only sign of it. It lies beside the bundle and on the same file system,
       // as a hard link requires.
       fs::create_hard_link(app / "Contents/MacOS/Talvo", app.parent_path() / "outside");
     },
     installerFlags, CS::badResource},
    {"SignatureHardLinkedFromOutside",
     [](const fs::path& app) {
       // The signature file is not an entry of the seal, yet it must meet the same rule on link
       // counts.
       fs::create_hard_link(app / "Contents/_CodeSignature/CodeSignature",
                            app.parent_path() / "outside");
     },
     installerFlags, CS::badResource},
    {"SealedFileHardLinkedFromOutsideNotStrict",
     [](const fs::path& app) {
       // The same change as in the strict row above, but without the strict bit the link count is
       // not held against the file.
       fs::create_hard_link(app / "Contents/MacOS/Talvo", app.parent_path() / "outside");
     },
     CS::checkNestedCode, CS::success},
    {"FileReplacedByLink",
     [](const fs::path& app) {
       // The old file has to go first, because create_symlink fails on a name that is taken. The
       // path remains in the seal, but as a file and not as a link.
       fs::remove(app / "Contents/Resources/readme.txt");
       fs::create_symlink("en.lproj/strings.json", app / "Contents/Resources/readme.txt");
     },
     installerFlags, CS::badResource},
    {"LinkRetargeted",
     [](const fs::path& app) {
       // Still a link and still inside the bundle, but its target no longer reads "readme.txt" as
       // sealed.
       fs::remove(app / "Contents/Resources/current.txt");
       fs::create_symlink("en.lproj/strings.json", app / "Contents/Resources/current.txt");
     },
     installerFlags, CS::badResource},
    {"LinkLeavingTheBundleAdded",
     [](const fs::path& app) {
       // This link is also unsealed, but leaving the bundle is the status that must be reported,
       // ahead of resourcesNotSealed.
       fs::create_symlink("/etc/passwd", app / "Contents/Resources/passwd");
     },
     installerFlags, CS::invalidSymlink},
    {"RelativeLinkLeavingTheBundleAdded",
     [](const fs::path& app) {
       // Counted from Contents/Resources, the first ".." reaches Contents, the second the bundle
       // folder and the third its parent, so the target lies beside the bundle.
       fs::create_symlink("../../../outside", app / "Contents/Resources/outside");
     },
     installerFlags, CS::invalidSymlink},
    {"LinkLeavingThroughAnotherLink",
     [](const fs::path& app) {
       // "here" points at its own folder, so here/../.. climbs one level more than it reads.
       fs::create_symlink(".", app / "Contents/Resources/here");
       // Read as text, "here/.." cancels out and the two remaining steps end at the bundle folder,
       // still inside. Followed on disk, "here" is Contents/Resources itself, so the three steps
       // up end at the bundle's parent. Each link has to be resolved on the way for this to be
       // noticed.
       fs::create_symlink("here/../../..", app / "Contents/Resources/sneaky");
     },
     installerFlags, CS::invalidSymlink},
    {"LinkLoop",
     [](const fs::path& app) {
       // Each link leads to the other, so neither ever reaches a file. The check has to give up
       // with a status instead of following them forever.
       fs::create_symlink("b", app / "Contents/a");
       fs::create_symlink("a", app / "Contents/b");
     },
     installerFlags, CS::invalidSymlink},
    {"DanglingLinkInsideIsOnlyUnsealed",
     [](const fs::path& app) { fs::create_symlink("missing", app / "Contents/dangling"); },
     installerFlags, CS::resourcesNotSealed},
    {"LinkLeavingTheBundleNotStrict",
     [](const fs::path& app) { fs::create_symlink("/etc/passwd", app / "Contents/passwd"); },
     CS::checkNestedCode, CS::success},
    {"FifoAddedStrict",
     [](const fs::path& app) { ::mkfifo((app / "Contents/pipe").c_str(), 0644); }, installerFlags,
     CS::resourcesNotSealed},
    {"NestedSignatureRemoved",
     [](const fs::path& app) {
       // The outer seal still names the helper, so the missing signature is reported as unsigned
       // nested code and not as a missing resource.
       fs::remove_all(app / "Contents/Frameworks/Helper.framework/Contents/_CodeSignature");
     },
     installerFlags, CS::unsignedNestedCode},
    {"NestedFileChanged",
     [](const fs::path& app) {
       // The outer seal does not list this file, so the damage is found through the helper's own
       // seal and reported as badNestedCode, not badResource.
       writeUnder(app, "Contents/Frameworks/Helper.framework/Contents/MacOS/Helper", "evil\n");
     },
     installerFlags, CS::badNestedCode},
    {"NestedFileChangedWithoutNestedCheck",
     [](const fs::path& app) {
       // Without the nested bit the helper's seal is not consulted, and the outer seal has no
       // entry for this file that could fail, even in a strict check.
       writeUnder(app, "Contents/Frameworks/Helper.framework/Contents/MacOS/Helper", "evil\n");
     },
     CS::strictValidate | CS::checkAllArchitectures, CS::success},
    {"NestedBundleRemoved",
     [](const fs::path& app) { fs::remove_all(app / "Contents/Frameworks/Helper.framework"); },
     installerFlags, CS::resourcesNotFound},
    {"UnsignedNestedBundleAddedStrict",
     [](const fs::path& app) {
       // An added file elsewhere gives resourcesNotSealed. Inside a new bundle under PlugIns it
       // counts as nested code, and the lack of a signature is what gets reported.
       writeUnder(app, "Contents/PlugIns/Extra.bundle/Contents/Info.plist",
                  infoPlist("com.example.extra", "1.0"));
     },
     installerFlags, CS::unsignedNestedCode},
    {"UnsignedNestedAppAddedNestedOnly",
     [](const fs::path& app) {
       // Without the strict bit a plain added file would pass. An application folder does not,
       // even under Resources, because the nested check looks for code there too.
       writeUnder(app, "Contents/Resources/Other.app/Contents/MacOS/Other", "other\n");
     },
     CS::checkNestedCode, CS::unsignedNestedCode},
    {"SealRemoved",
     [](const fs::path& app) { fs::remove(app / "Contents/_CodeSignature/CodeResources"); },
     installerFlags, CS::unsignedCode},
    {"SignatureRemoved",
     [](const fs::path& app) { fs::remove(app / "Contents/_CodeSignature/CodeSignature"); },
     installerFlags, CS::unsignedCode},
    {"SealEdited",
     [](const fs::path& app) {
       auto path = app / "Contents/_CodeSignature/CodeResources";
       std::string text = readFile(path);
       // Both identifiers have 17 characters, so the seal keeps its length and remains readable.
       // The bytes no longer match the signature, and this is reported ahead of the identifier
       // clause, which would fail as well.
       text.replace(text.find("com.example.talvo"), 17, "com.example.other");
       writeFile(path, text);
     },
     installerFlags, CS::signatureFailed},
    {"SignatureTruncated",
     [](const fs::path& app) {
       auto path = app / "Contents/_CodeSignature/CodeSignature";
       std::string der = readFile(path);
       // Half of a DER structure cannot be parsed. The file is still there, so the status is
       // signatureFailed and not unsignedCode.
       writeFile(path, der.substr(0, der.size() / 2));
     },
     installerFlags, CS::signatureFailed},
    {"SignatureFolderIsALink",
     [](const fs::path& app) {
       // The folder is moved out whole and linked back, so every byte can still be read through
       // the old path. Only the link itself can make this fail.
       fs::rename(app / "Contents/_CodeSignature", app.parent_path() / "elsewhere");
       fs::create_symlink(app.parent_path() / "elsewhere", app / "Contents/_CodeSignature");
     },
     installerFlags, CS::signatureFailed},
};

void PrintTo(const Tamper& tamper, std::ostream* out) {
  *out << tamper.name;
}

// Each row gets a newly created and signed bundle from the fixture, so the changes never add up.
class TamperedBundle : public SignedBundle, public testing::WithParamInterface<Tamper> {};

TEST_P(TamperedBundle, GetsItsStatus) {
  GetParam().change(app);
  std::string detail;
  std::optional<std::string> requirement;
  // Rows with the installer's flags are also held to its requirement, as in real use. The others
  // pass none, so their status depends on the flags and the files alone.
  if (GetParam().flags == installerFlags) {
    requirement = installerRequirement();
  }
  EXPECT_EQ(check(GetParam().flags, requirement, &detail), GetParam().expected) << detail;
  // Every failure must come with an explanation, whichever status it carries.
  if (GetParam().expected != CS::success) {
    EXPECT_FALSE(detail.empty());
  }
}

// The names become part of the test names, so they must be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, TamperedBundle, testing::ValuesIn(tampers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignedBundle, LinkLeavingTheBundleThatWasSignedFailsOnlyStrictChecks) {
  // Added before signing, so the link is sealed and only the direction it points in can be held
  // against it. The signer itself accepts such a link.
  fs::create_symlink("/etc/hosts", app / "Contents/Resources/hosts");
  resignWith(signingIdentity(identity));
  EXPECT_EQ(check(CS::checkAllArchitectures | CS::checkNestedCode, installerRequirement()),
            CS::success);
  // A valid seal does not excuse the link: the strict bit alone turns success into invalidSymlink.
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::invalidSymlink);
}

TEST_F(SignedBundle, RequirementsThatDoNotMatchFail) {
  struct Case {
    std::string requirement;
    CS::Status expected;
  } cases[] = {
      {installerRequirement("com.example.other"), CS::requirementFailed},
      {installerRequirement(bundleID, "OTHERTEAM1"), CS::requirementFailed},
      {installerRequirement("com.example.talvo.helper"), CS::requirementFailed},
      {"identifier \"com.example.talvo\"", CS::success},
      {"certificate leaf[subject.OU] = \"ABCDE12345\"", CS::success},
      {"anchor apple generic", CS::success},
  };
  // The helper's identifier fails although it begins with the bundle's own, so identifiers are
  // compared whole and nested ones do not count. Each clause of the full requirement also works
  // alone.
  for (const auto& c : cases) {
    EXPECT_EQ(check(installerFlags, c.requirement), c.expected) << c.requirement;
  }
}

TEST_F(SignedBundle, AnotherTeamUnderTheSameAnchorFailsTheTeamClause) {
  PublisherIdentity::CertificateRequest request;
  request.commonName = "Developer ID Application: Someone Else (OTHERTEAM1)";
  request.organizationalUnit = "OTHERTEAM1";
  request.codeSigning = true;
  // Issued by the same intermediate, so the chain ends at the trusted root and the anchor clause
  // holds. The team clause is the only one left that can fail.
  auto other = PublisherIdentity::issue(request, &identity.intermediate);
  resignWith(signingIdentity(other, {&identity.intermediate, &identity.root}));
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::requirementFailed);
  // The same signature passes once the requirement names the team that really signed, so nothing
  // else was wrong with it.
  EXPECT_EQ(check(installerFlags, installerRequirement(bundleID, "OTHERTEAM1")), CS::success);
}

TEST_F(SignedBundle, AnotherIdentifierFailsTheIdentifierClause) {
  resignWith(signingIdentity(identity), "com.example.other");
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::requirementFailed);
}

TEST_F(SignedBundle, APublisherOutsideTheAnchorsIsValidButNotAnchored) {
  // Uses the same team identifier under a root of its own, which the host does not trust. A
  // matching team name must not be enough without the anchor.
  auto stranger = PublisherIdentity::create(teamID, "Impostor");
  resignWith(signingIdentity(stranger));
  // With no requirement the anchor is not asked for, so success here says that the signature is
  // intact and not that the publisher is known.
  EXPECT_EQ(check(installerFlags, std::nullopt), CS::success);
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::requirementFailed);
}

TEST_F(SignedBundle, NoAnchorsFileMeansNothingIsAnchored) {
  // A missing anchors file is no error of its own. It acts as an empty list, and only a
  // requirement with an anchor clause notices.
  system.codeSigningAnchors = directory.path() / "missing.pem";
  EXPECT_EQ(check(installerFlags, std::nullopt), CS::success);
  EXPECT_EQ(check(installerFlags, "anchor apple generic"), CS::requirementFailed);
}

TEST_F(SignedBundle, SignatureOverAnotherSealFails) {
  // A signature copied from another validly signed bundle of the same publisher.
  TemporaryDirectory other;
  auto otherApp = makeBundle(other.path());
  // Different content gives a different seal. The publisher and the identifier stay the same, so
  // the copied signature is genuine and merely covers other bytes.
  writeFile(otherApp / "Contents/Resources/readme.txt", "other\n");
  CS::signBundle(otherApp, signingIdentity(identity), bundleID, true);
  fs::copy_file(otherApp / "Contents/_CodeSignature/CodeSignature",
                app / "Contents/_CodeSignature/CodeSignature",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::signatureFailed);
}

// The signer's certificate inside the signature replaced by another one with the same issuer and
// serial number (so that it is taken for the signer) but another key.
TEST_F(SignedBundle, SwappedSignerCertificateFails) {
  auto path = app / "Contents/_CodeSignature/CodeSignature";
  std::string der = readFile(path);
  std::string original = [&] {
    unsigned char* out = nullptr;
    // With a null pointer as output, i2d_X509 allocates the buffer itself, which is why it is
    // released with OPENSSL_free once the bytes are copied.
    int length = i2d_X509(identity.leaf.certificate.get(), &out);
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
  }();
  // The certificate is embedded in the CMS structure in its DER form, so it can be found by a
  // plain byte search.
  auto at = der.find(original);
  ASSERT_NE(at, std::string::npos);
  std::string swapped;
  // DER stores lengths in the enclosing structures, so only a replacement of exactly the same size
  // keeps the file readable. The encoded size can vary from one certificate to the next, so new
  // ones are issued until one fits, 200 at most. The string starts empty, which guarantees a first
  // attempt.
  for (int attempt = 0; attempt < 200 && swapped.size() != original.size(); ++attempt) {
    PublisherIdentity::CertificateRequest request;
    request.commonName = "Developer ID Application: Example Publisher (ABCDE12345)";
    request.organizationalUnit = teamID;
    request.organization = "Example Publisher";
    request.codeSigning = true;
    auto impostor = PublisherIdentity::issue(request, &identity.intermediate);
    // CMS can identify the signer by issuer and serial number. With both equal, the new
    // certificate is found as the signer's although its key is different.
    X509_set_serialNumber(impostor.certificate.get(),
                          X509_get_serialNumber(identity.leaf.certificate.get()));
    // Changing the serial number spoils the signature made when the certificate was issued, so the
    // intermediate signs it again. The chain then holds and only the key mismatch remains.
    X509_sign(impostor.certificate.get(), identity.intermediate.key.get(), EVP_sha256());
    unsigned char* out = nullptr;
    int length = i2d_X509(impostor.certificate.get(), &out);
    swapped.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
  }
  ASSERT_EQ(swapped.size(), original.size());
  der.replace(at, original.size(), swapped);
  writeFile(path, der);
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::signatureFailed);
  // Fails even with no flags and no requirement, so verifying the signature is not optional.
  EXPECT_EQ(check(0, std::nullopt), CS::signatureFailed);
}

TEST_F(SignedBundle, CertificateProblemsMakeTheSignatureUnverifiable) {
  struct Case {
    const char* name;
    std::function<CS::SigningIdentity()> signer;
  };
  // Starts from a request that would give a good leaf and lets each case spoil one property, so
  // the failure can be traced to that property.
  auto leafWith = [&](std::function<void(PublisherIdentity::CertificateRequest&)> adjust) {
    PublisherIdentity::CertificateRequest request;
    request.commonName = "Developer ID Application: Example Publisher (ABCDE12345)";
    request.organizationalUnit = teamID;
    request.codeSigning = true;
    adjust(request);
    return PublisherIdentity::issue(request, &identity.intermediate);
  };
  Case cases[] = {
      {"NotForCodeSigning",
       [&] {
         auto leaf = leafWith([](auto& r) { r.codeSigning = false; });
         return signingIdentity(leaf, {&identity.intermediate, &identity.root});
       }},
      {"Expired",
       [&] {
         auto leaf = leafWith([](auto& r) {
           // Begins two days ago and lasts one day, so the certificate ran out a day ago.
           r.validFromSeconds = -2 * 24 * 3600;
           r.validForSeconds = 24 * 3600;
         });
         return signingIdentity(leaf, {&identity.intermediate, &identity.root});
       }},
      {"IntermediateMissing", [&] { return signingIdentity(identity.leaf, {&identity.root}); }},
      {"StrayCertificateCarried",
       [&] {
         // The publisher's chain is complete here. One unrelated certificate carried along is
         // enough to make the signature unverifiable.
         auto stranger = PublisherIdentity::create("ZZZZZ99999", "Stranger");
         return signingIdentity(identity.leaf,
                                {&identity.intermediate, &identity.root, &stranger.root});
       }},
  };
  for (const auto& c : cases) {
    // The signer accepts all of these identities, so it is left to the check to refuse them.
    resignWith(c.signer());
    EXPECT_EQ(check(installerFlags, std::nullopt), CS::signatureNotVerifiable) << c.name;
  }
}

TEST_F(SignedBundle, ChainMayEndAtAnAnchorThatTheSignatureDoesNotCarry) {
  // The signature carries the leaf and the intermediate but not the root, which is taken from the
  // host's anchors. A missing intermediate cannot be made up for that way, as the case above
  // shows.
  resignWith(signingIdentity(identity.leaf, {&identity.intermediate}));
  EXPECT_EQ(check(installerFlags, installerRequirement()), CS::success);
}

TEST_F(SignedBundle, UnknownFlagsAreRefused) {
  // The last value adds 64 to the valid 25: one unknown bit spoils the whole set instead of being
  // ignored.
  for (std::uint32_t flags : {2u, 4u, 32u, 0x80000000u, 25u | 64u}) {
    EXPECT_EQ(check(flags, std::nullopt), CS::invalidFlags) << flags;
  }
}

TEST(StaticCode, OnlyABundleDirectoryMakesOne) {
  TemporaryDirectory directory;
  auto app = makeBundle(directory.path());
  writeFile(directory.path() / "plain", "x");
  // A name ending in .app is not enough; an empty folder has no bundle structure and gives
  // badBundleFormat.
  fs::create_directories(directory.path() / "Empty.app");
  // Leads to the bundle that succeeds below, so its refusal is due to the link alone.
  fs::create_symlink(app, directory.path() / "Link.app");
  EXPECT_EQ(CS::createStaticCode(app).status, CS::success);
  EXPECT_EQ(CS::createStaticCode(directory.path() / "missing.app").status, CS::staticCodeNotFound);
  // An empty path is treated as not found, the same as a path where nothing stands.
  EXPECT_EQ(CS::createStaticCode("").status, CS::staticCodeNotFound);
  EXPECT_EQ(CS::createStaticCode(directory.path() / "plain").status, CS::badBundleFormat);
  EXPECT_EQ(CS::createStaticCode(directory.path() / "Empty.app").status, CS::badBundleFormat);
  EXPECT_EQ(CS::createStaticCode(directory.path() / "Link.app").status, CS::badBundleFormat);
}

TEST(StaticCode, UnsignedBundleIsUnsigned) {
  TemporaryDirectory directory;
  auto app = makeBundle(directory.path());
  auto code = CS::createStaticCode(app);
  ASSERT_TRUE(code.value);
  // Making static code needs only the bundle layout; whether there is a signature comes out here,
  // in the check.
  EXPECT_EQ(CS::checkValidity(*code.value, installerFlags, std::nullopt), CS::unsignedCode);
}

TEST(Signer, RefusesWhatItCannotSignSoundly) {
  TemporaryDirectory directory;
  auto identity = PublisherIdentity::create(teamID, "Example Publisher");
  auto app = makeBundle(directory.path());
  // A nested bundle that is not signed, without --deep.
  EXPECT_THROW(CS::signBundle(app, signingIdentity(identity), bundleID, false),
               Platform::CodeSigningError);
  // The refusal must come before anything is written, or the bundle would be left with half a
  // signature.
  EXPECT_FALSE(fs::exists(app / "Contents/_CodeSignature"));
  // Identifiers a requirement could not name.
  for (const char* identifier : {"", "com.exa\"mple", "com example", "com/example"}) {
    // An identifier ends up between quotes in requirement text, where an inner quote would end it
    // early. These are refused even with nested signing on, so the identifier is the cause.
    EXPECT_THROW(CS::signBundle(app, signingIdentity(identity), identifier, true),
                 Platform::CodeSigningError)
        << identifier;
  }
  // A FIFO cannot be sealed.
  ASSERT_EQ(::mkfifo((app / "Contents/pipe").c_str(), 0644), 0);
  EXPECT_THROW(CS::signBundle(app, signingIdentity(identity), bundleID, true),
               Platform::CodeSigningError);
}

TEST(Signer, SignsNestedBundlesFirstWithDeepAndAcceptsSignedOnesWithout) {
  TemporaryDirectory directory;
  auto identity = PublisherIdentity::create(teamID, "Example Publisher");
  auto system = systemTrusting(directory.path(), {&identity.root});
  auto app = makeBundle(directory.path());
  auto helper = app / "Contents/Frameworks/Helper.framework";
  // The helper must be signed first, because the outer seal records it as nested code. The outer
  // call can then do without nested signing, which it refuses for an unsigned helper.
  CS::signBundle(helper, signingIdentity(identity), "com.example.helper", false);
  CS::signBundle(app, signingIdentity(identity), bundleID, false);
  auto code = CS::createStaticCode(app);
  auto requirement = CS::createRequirement(installerRequirement());
  EXPECT_EQ(CS::checkValidity(*code.value, installerFlags, requirement.value, system), CS::success);
  auto seal = Platform::BundleSeal::decode(readFile(app / "Contents/_CodeSignature/CodeResources"));
  // Differs from the identifier that nested signing gives the helper, so the existing signature
  // was kept and recorded, not replaced.
  EXPECT_EQ(seal.nested.at("Contents/Frameworks/Helper.framework").identifier,
            "com.example.helper");
}

TEST(SigningIdentity, ReadRefusesMismatchedOrUnfitFiles) {
  TemporaryDirectory directory;
  auto identity = PublisherIdentity::create(teamID, "Example Publisher");
  writeIdentity(identity, directory.path() / "id");
  auto id = directory.path() / "id";
  // Shows that the untouched files load, so the failures below come from the one file swapped in
  // each call.
  EXPECT_NO_THROW(CS::SigningIdentity::read(id / "leaf.key", id / "leaf.pem", id / "chain.pem"));
  auto other = PublisherIdentity::create(teamID, "Other");
  writeIdentity(other, directory.path() / "other");
  auto otherDir = directory.path() / "other";
  // Both publishers use the same team, so nothing but the key itself tells that it does not belong
  // to this certificate.
  EXPECT_THROW(CS::SigningIdentity::read(otherDir / "leaf.key", id / "leaf.pem", std::nullopt),
               Platform::CodeSigningError);
  EXPECT_THROW(CS::SigningIdentity::read(id / "leaf.key", id / "root.pem", std::nullopt),
               std::exception);
  // Has the opening line of a certificate but no closing one, so the PEM reader finds no complete
  // block.
  writeFile(directory.path() / "garbage.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  EXPECT_THROW(
      CS::SigningIdentity::read(id / "leaf.key", directory.path() / "garbage.pem", std::nullopt),
      Platform::CodeSigningError);
  // A file that cannot be opened is reported as a system error, apart from the signing error used
  // for bad contents.
  EXPECT_THROW(CS::SigningIdentity::read(id / "missing.key", id / "leaf.pem", std::nullopt),
               std::system_error);
}

TEST(SigningInformation, NamesTheSignerOfAValidSignature) {
  TemporaryDirectory directory;
  auto identity = PublisherIdentity::create(teamID, "Example Publisher");
  auto system = systemTrusting(directory.path(), {&identity.root});
  auto app = makeBundle(directory.path());
  CS::signBundle(app, signingIdentity(identity), bundleID, true);
  auto information = CS::copySigningInformation(*CS::createStaticCode(app).value, system);
  // Stops here on failure, since the lines below dereference the value.
  ASSERT_EQ(information.status, CS::success);
  EXPECT_EQ(information.value->identifier, bundleID);
  EXPECT_EQ(information.value->leafCommonName,
            "Developer ID Application: Example Publisher (ABCDE12345)");
  EXPECT_EQ(information.value->leafOrganizationalUnits, std::vector<std::string>{teamID});
  // Depends on the host passed in above, whose anchors include this publisher's root.
  EXPECT_TRUE(information.value->anchored);
}

}  // namespace
