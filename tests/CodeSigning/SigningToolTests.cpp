/*
 * Runs the codesign and spctl tools as separate processes on a sample bundle and checks their exit
 * statuses and messages. Each test starts with a new publisher, an unsigned bundle and a platform
 * folder whose anchors.pem holds the publisher's root. An environment variable points the tools at
 * that folder, so a test changes what is trusted by rewriting or removing the file. Most tests
 * sign first, then alter one thing and ask the tools again.
 */
#include <gtest/gtest.h>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSigningCrypto.hpp"

namespace {

namespace fs = std::filesystem;
using namespace SigningTest;
using TalvoTest::isOneLine;

// Full paths keep the tests away from any tool of the same name found through PATH.
const std::string codesign = std::string(TALVO_TOOLS_DIR) + "/codesign";
const std::string spctl = std::string(TALVO_TOOLS_DIR) + "/spctl";
// The identifier and team here must match makeBundle's default and the team used in SetUp and
// signWithLeaf, or verify fails for every bundle.
const char* const requirement =
    "anchor apple generic and identifier \"com.example.talvo\" and certificate "
    "leaf[subject.OU] = \"ABCDE12345\"";

// A publisher identity on disk, a platform root that trusts it and a bundle signed by the tool.
class SigningTools : public testing::Test {
 public:
  // The identity is written first because the anchors file is copied from its root.pem. The bundle
  // is left unsigned, so a test that needs a signature calls sign itself.
  void SetUp() override {
    identity = PublisherIdentity::create("ABCDE12345", "Example Publisher");
    writeIdentity(identity, id());
    fs::create_directories(root());
    fs::copy_file(id() / "root.pem", root() / "anchors.pem");
    app = makeBundle(directory.path());
  }

  fs::path id() const { return directory.path() / "identity"; }
  fs::path root() const { return directory.path() / "platform"; }
  std::map<std::string, std::string> environment() const {
    return {{"TALVO_PLATFORM_ROOT", root().string()}};
  }

  ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments) const {
    return runProgram(tool, arguments, environment());
  }
  // An empty leaf means the fixture's own certificate. The key is always leaf.key, so a caller
  // passing another certificate must first put the matching key there, as signWithLeaf does.
  ProcessResult sign(const fs::path& bundle, const std::string& identifier = "com.example.talvo",
                     const fs::path& leaf = {}) const {
    return run(codesign, {"--sign", (id() / "leaf.key").string(), "--cert",
                          (leaf.empty() ? id() / "leaf.pem" : leaf).string(), "--chain",
                          (id() / "chain.pem").string(), "--identifier", identifier, "--deep",
                          bundle.string()});
  }
  ProcessResult verify(const fs::path& bundle) const {
    return run(codesign,
               {"--verify", "--strict", "--deep", "--requirement", requirement, bundle.string()});
  }
  ProcessResult assess(const fs::path& bundle) const {
    return run(spctl, {"--assess", "--type", "execute", bundle.string()});
  }

  // Signs the bundle with a new code-signing leaf for the team, named `commonName` and issued by
  // the identity's intermediate; its certificate is kept as `file`.
  void signWithLeaf(const std::string& commonName, const std::string& file) {
    PublisherIdentity::CertificateRequest request;
    request.commonName = commonName;
    request.organizationalUnit = "ABCDE12345";
    request.codeSigning = true;
    // The new leaf still chains to the trusted root and carries the right team, so a later refusal
    // turns on its common name.
    auto leaf = PublisherIdentity::issue(request, &identity.intermediate);
    // The tool needs the key that belongs to this certificate.
    fs::remove(id() / "leaf.key");
    // This replaces the key for the rest of the test: a later sign call with the default leaf.pem
    // would pair it with the wrong certificate.
    writeFile(id() / "leaf.key", Platform::Crypto::pemEncode(leaf.key.get()), 0600);
    writeFile(directory.path() / file, Platform::Crypto::pemEncode(leaf.certificate.get()));
    // A failed ASSERT returns only from this helper. The caller carries on, though the test is
    // already marked as failed.
    ASSERT_EQ(sign(app, "com.example.talvo", directory.path() / file).status, 0);
  }

  TemporaryDirectory directory;
  PublisherIdentity::Identity identity;
  fs::path app;
};

TEST_F(SigningTools, SignedBundleVerifiesAndIsAccepted) {
  auto signing = sign(app);
  ASSERT_EQ(signing.status, 0) << signing.error;
  EXPECT_TRUE(fs::is_regular_file(app / "Contents/_CodeSignature/CodeSignature"));
  auto verified = verify(app);
  EXPECT_EQ(verified.status, 0) << verified.error;
  // The plain form, without a requirement or the strict and deep flags, must accept the bundle
  // too.
  EXPECT_EQ(run(codesign, {"--verify", app.string()}).status, 0);
  auto assessed = assess(app);
  EXPECT_EQ(assessed.status, 0) << assessed.error;
}

// With SOURCE_DATE_EPOCH the tool's RSA signature is the same each time: the signing time is the
// stated one, and nothing else in it varies.
TEST_F(SigningTools, AStatedSourceDateMakesTheSameSignature) {
  const fs::path signature = app / "Contents/_CodeSignature/CodeSignature";
  auto signAt = [&](const std::string& date) {
    // A copy of the usual entries, so the date applies to this run alone and the platform folder
    // stays set.
    auto environment = this->environment();
    environment["SOURCE_DATE_EPOCH"] = date;
    return runProgram(codesign,
                      {"--sign", (id() / "leaf.key").string(), "--cert",
                       (id() / "leaf.pem").string(), "--chain", (id() / "chain.pem").string(),
                       "--identifier", "com.example.talvo", "--deep", app.string()},
                      environment);
  };
  ASSERT_EQ(signAt("1700000000").status, 0);
  const std::string first = readFile(signature);
  // The second run signs a bundle that already carries a signature, so this also shows that the
  // old one does not affect the new.
  ASSERT_EQ(signAt("1700000000").status, 0);
  EXPECT_EQ(readFile(signature), first);
  EXPECT_EQ(verify(app).status, 0);
  // A date that is not a number counts as bad usage, and the last check shows that the existing
  // signature survives the refusal.
  auto refused = signAt("soon");
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(isOneLine(refused.error)) << refused.error;
  EXPECT_EQ(readFile(signature), first);
}

TEST_F(SigningTools, BadUsageIsRefusedWithOneLine) {
  // A valid signature is in place before the refusals, so the verify at the end can show that it
  // is still intact.
  ASSERT_EQ(sign(app).status, 0);
  std::string key = (id() / "leaf.key").string(), cert = (id() / "leaf.pem").string();
  // Status 2 stands for arguments the tool cannot take, 1 for a well-formed codesign request that
  // fails, and 3 for a refusal by spctl. A requirement with a stray quote thus gives 2, while one
  // naming the identifier "other" parses and gives 1.
  struct Case {
    const std::string* tool;
    std::vector<std::string> arguments;
    int expected;
  } cases[] = {
      {&codesign, {}, 2},
      {&codesign, {"--verify"}, 2},
      {&codesign, {"--verify", "--frobnicate", app.string()}, 2},
      {&codesign, {"--verify", app.string(), app.string()}, 2},
      {&codesign,
       {"--verify", "--sign", key, "--cert", cert, "--identifier", "x", app.string()},
       2},
      {&codesign, {"--sign", key, "--identifier", "com.example.talvo", app.string()}, 2},
      {&codesign, {"--sign", key, "--cert", cert, app.string()}, 2},
      {&codesign,
       {"--sign", key, "--cert", cert, "--identifier", "a", "--strict", app.string()},
       2},
      {&codesign, {"--verify", "--identifier", "x", app.string()}, 2},
      {&codesign, {"--verify", "--requirement"}, 2},
      {&codesign, {"--verify", "--requirement", "identifier \"com.exa\"mple\"", app.string()}, 2},
      {&codesign, {"--verify", "--requirement", "identifier \"other\"", app.string()}, 1},
      {&codesign, {"--verify", (directory.path() / "missing.app").string()}, 1},
      {&codesign,
       {"--sign", (id() / "missing.key").string(), "--cert", cert, "--identifier", "a",
        app.string()},
       1},
      {&codesign, {"--sign", key, "--cert", cert, "--identifier", "bad\"id", app.string()}, 1},
      {&codesign,
       {"--sign", key, "--cert", (id() / "root.pem").string(), "--identifier", "a", app.string()},
       1},
      {&spctl, {}, 2},
      {&spctl, {"--assess"}, 2},
      {&spctl, {"--assess", "--type", "install", app.string()}, 2},
      {&spctl, {"--assess", "--type"}, 2},
      {&spctl, {"--assess", "--type", "execute", "--verbose", app.string()}, 2},
      {&spctl, {"--type", "execute", app.string()}, 2},
      {&spctl, {"--assess", "--type", "execute", app.string(), app.string()}, 2},
      {&spctl, {"--assess", "--type", "execute", (directory.path() / "missing.app").string()}, 3},
  };
  for (const auto& c : cases) {
    auto result = run(*c.tool, c.arguments);
    std::string shown = *c.tool;
    for (const auto& argument : c.arguments) {
      shown += " " + argument;
    }
    EXPECT_EQ(result.status, c.expected) << shown << "\n" << result.error;
    EXPECT_TRUE(isOneLine(result.error)) << shown << "\n" << result.error;
    EXPECT_EQ(result.output, "") << shown;
  }
  // None of the refused signings touched the signature.
  EXPECT_EQ(verify(app).status, 0);
}

// One way to spoil a bundle. prepare gets the fixture after SetUp and calls its helpers from
// outside the class, which is why they are public.
struct Rejection {
  const char* name;
  std::function<void(SigningTools&)> prepare;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Rejection; failures then show the name instead of raw bytes.
void PrintTo(const Rejection& rejection, std::ostream* out) {
  *out << rejection.name;
}

class AssessmentRejects : public SigningTools, public testing::WithParamInterface<Rejection> {};

// Status 3 does not tell which rule refused the bundle, so each case should differ from an
// accepted bundle in one respect only.
TEST_P(AssessmentRejects, WhatTheSystemMustNotRun) {
  GetParam().prepare(*this);
  auto result = assess(app);
  EXPECT_EQ(result.status, 3) << result.error;
  EXPECT_TRUE(isOneLine(result.error)) << result.error;
}

const Rejection rejections[] = {
    {"Unsigned", [](SigningTools&) {}},
    {"Tampered",
     [](SigningTools& t) {
       ASSERT_EQ(t.sign(t.app).status, 0);
       // The new plist is well formed and differs only in its version, 6.6.6 instead of 1.2.3, so
       // the refusal comes from the broken seal.
       writeFile(t.app / "Contents/Info.plist", infoPlist("com.example.talvo", "6.6.6"));
     }},
    {"UnsealedFileAdded",
     [](SigningTools& t) {
       ASSERT_EQ(t.sign(t.app).status, 0);
       writeFile(t.app / "Contents/MacOS/payload", "x", 0755);
     }},
    {"PublisherNotAnchored",
     [](SigningTools& t) {
       ASSERT_EQ(t.sign(t.app).status, 0);
       // The other publisher has the same team, so only the root differs.
       auto other = PublisherIdentity::create("ABCDE12345", "Other");
       writeFile(t.root() / "anchors.pem",
                 Platform::Crypto::pemEncode(other.root.certificate.get()));
     }},
    {"NoAnchors",
     [](SigningTools& t) {
       ASSERT_EQ(t.sign(t.app).status, 0);
       // A missing anchors file must mean that no publisher is trusted, not that the check is
       // skipped.
       fs::remove(t.root() / "anchors.pem");
     }},
    {"NotADeveloperIDCertificate",
     [](SigningTools& t) {
       t.signWithLeaf("Mac Developer: Example Publisher (ABCDE12345)", "mac-developer.pem");
     }},
    {"TeamInNameDoesNotMatchOU",
     [](SigningTools& t) {
       // The name claims team ZZZZZ99999 while signWithLeaf sets the organizational unit to
       // ABCDE12345.
       t.signWithLeaf("Developer ID Application: Example Publisher (ZZZZZ99999)", "mismatch.pem");
     }},
};

// Names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Bundles, AssessmentRejects, testing::ValuesIn(rejections),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigningTools, ChangingAnyFileMakesBothToolsRefuse) {
  ASSERT_EQ(sign(app).status, 0);
  // Listed after signing, so the signature files are among those changed.
  for (const auto& file : regularFiles(app)) {
    fs::path path = app / file;
    const std::string original = readFile(path);
    // The mode is kept, so the changed byte is the only difference.
    auto mode = static_cast<unsigned>(fs::status(path).permissions());
    // First, middle and last byte: 0, 7 and 13 for the 14-byte helper binary. The last offset
    // relies on the file not being empty.
    for (std::size_t offset : {std::size_t{0}, original.size() / 2, original.size() - 1}) {
      std::string changed = original;
      // Flipping one bit always gives a different byte, such as h becoming H.
      changed[offset] = static_cast<char>(changed[offset] ^ 0x20);
      writeFile(path, changed, mode);
      EXPECT_EQ(verify(app).status, 1) << file << " byte " << offset;
      EXPECT_EQ(assess(app).status, 3) << file << " byte " << offset;
    }
    // Restoring each file before the next keeps every refusal down to one file; the checks after
    // the loop confirm that the bundle is whole again.
    writeFile(path, original, mode);
  }
  EXPECT_EQ(verify(app).status, 0);
  EXPECT_EQ(assess(app).status, 0);
}

}  // namespace
