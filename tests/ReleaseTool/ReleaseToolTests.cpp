/*
 * Runs the release tool as a separate process and judges it by its exit status, its two output
 * streams and the files it leaves. The fixture gives each test a new identity and sample
 * application in a temporary folder, from which the tests build into an output folder. Tests that
 * look inside an image attach it with the build tree's hdiutil under a platform root of their own,
 * and some go on to codesign and spctl with the identity's root as anchor. Status 2 means bad
 * usage, status 1 a refusal or failure. Several tests skip when hdiutil or lipo isn't built.
 */
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/UniversalBinary.hpp"
#include "Platform/Workspace.hpp"
#include "ReleaseCommands.hpp"
#include "SampleBundle.hpp"
#include "Tools/certificates/PublisherIdentity.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::infoPlist;
using TalvoTest::isOneLine;
using TalvoTest::lines;
using TalvoTest::makeApp;
using TalvoTest::runTool;
using TalvoTest::TemporaryDirectory;
using TalvoTest::toolPath;

const std::string releaseTool = toolPath("talvo-release");

bool imageToolsBuilt() {
  return fs::exists(toolPath("hdiutil")) && fs::exists(toolPath("lipo"));
}

// Attaches `image` read-only with the disk-image tool; its mount point, or "" (with the failure
// recorded) when it was not attached.
std::string attach(const fs::path& image, const std::map<std::string, std::string>& environment) {
  // The environment selects the platform root, so a later detach or check of the same image must
  // be given the same one.
  auto attached =
      runTool(toolPath("hdiutil"), {"attach", "-readonly", "-nobrowse", "-plist", image.string()},
              environment);
  if (attached.status != 0) {
    // ADD_FAILURE records the failure without leaving the function, which an ASSERT could not do
    // here because the function returns a value. Callers test for the empty string before they use
    // the path.
    ADD_FAILURE() << attached.error;
    return {};
  }
  const auto mountPoints =
      Platform::DiskImageInfo::mountPoints(Platform::PropertyList::parse(attached.output));
  if (!mountPoints || mountPoints->empty()) {
    ADD_FAILURE() << "no mount point in " << attached.output;
    return {};
  }
  // An image may report several mount points; the tests use the first.
  return mountPoints->front();
}

// A platform root of its own that trusts the root of the identity in `identity`.
class TrustingPlatform {
 public:
  // The temporary folder is a member with its own initializer, so it exists before this body
  // copies the root into it under the name `anchors.pem`.
  explicit TrustingPlatform(const fs::path& identity) {
    fs::copy_file(identity / "root.pem", directory_ / "anchors.pem");
  }
  // Holds just the path of the folder, so the object must live as long as the environment is in
  // use.
  std::map<std::string, std::string> environment() const {
    return {{"TALVO_PLATFORM_ROOT", directory_.path().string()}};
  }

 private:
  TemporaryDirectory directory_{"talvo-release-platform"};
};

// Every entry under `root` with its type, mode and contents, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // symlink_status looks at a link itself, so a link is recorded by its target text and not by
    // the file behind it.
    auto status = it->symlink_status();
    // The mode is written as a decimal number: 0755 gives `493:`. A folder's entry ends there, a
    // file's goes on with its contents. Times are not recorded, so rewriting a file with the same
    // bytes and mode goes unnoticed.
    std::string description = std::to_string(static_cast<int>(status.permissions())) + ":";
    if (fs::is_symlink(status)) {
      description += "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_regular_file(status)) {
      description += TalvoTest::readFile(it->path());
    }
    // Paths are relative to `root`, so the map doesn't depend on where the tree lies.
    entries[fs::relative(it->path(), root).string()] = description;
  }
  return entries;
}

// A copy of a read-only tree that its owner may change (write permission is not sealed).
void writableCopy(const fs::path& from, const fs::path& to) {
  // The new folder gets default permissions instead of those of the source; a read-only folder
  // couldn't take the entries copied into it next.
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    auto status = entry.symlink_status();
    fs::path target = to / entry.path().filename();
    if (fs::is_symlink(status)) {
      // Links are copied as links, since following them would change the bundle's structure.
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(status)) {
      writableCopy(entry.path(), target);
    } else {
      fs::copy_file(entry.path(), target);
      // copy_file takes over the source's mode, which on a read-only image may lack write
      // permission. Adding the owner's bit lets the test change a byte later.
      fs::permissions(target, status.permissions() | fs::perms::owner_write);
    }
  }
}

// Keeps the identity, application and output of a test below one temporary folder. `out()` isn't
// created here, so a test can tell from its absence that a build wrote nothing.
class ReleaseTool : public testing::Test {
 public:
  void SetUp() override {
    auto made = runTool(
        releaseTool, TalvoTest::identityArguments("ABCDE12345", "Example Publisher", identity()));
    // A fatal failure in SetUp keeps the test body from running without an identity.
    ASSERT_EQ(made.status, 0) << made.error;
    app = makeApp(directory.path());
  }

  fs::path identity() const { return directory / "identity"; }
  fs::path out() const { return directory / "release"; }

  // The build command's arguments for the test's application, identity and output folder.
  std::vector<std::string> buildArguments(const std::vector<std::string>& extra = {}) const {
    auto arguments = TalvoTest::buildArguments(app, identity(), out());
    // The options come after a complete, valid command, so tests with bad options know which part
    // was refused.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  TalvoTest::ToolResult build(const std::vector<std::string>& extra = {}) const {
    // Passes no environment of its own; tests that state a time or a platform root call runTool
    // directly.
    return runTool(releaseTool, buildArguments(extra));
  }

  TemporaryDirectory directory{"talvo-release-test"};
  fs::path app;
};

TEST_F(ReleaseTool, IdentityIsAPublisherChainForCodeSigning) {
  for (const char* file : {"root.pem", "intermediate.pem", "leaf.pem", "leaf.key", "chain.pem"}) {
    EXPECT_TRUE(fs::is_regular_file(identity() / file)) << file;
  }
  // Masked with perms::all, which covers the special bits too, so the private key must be exactly
  // readable and writable by its owner.
  EXPECT_EQ(fs::status(identity() / "leaf.key").permissions() & fs::perms::all, fs::perms(0600));
  auto leaf = Platform::Crypto::readCertificates(identity() / "leaf.pem");
  auto chain = Platform::Crypto::readCertificates(identity() / "chain.pem");
  auto root = Platform::Crypto::readCertificates(identity() / "root.pem");
  ASSERT_EQ(leaf.size(), 1u);
  // The chain file holds the intermediate first and the root second; the checks below rely on that
  // order.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(Platform::Crypto::subjectEntries(leaf[0].get(), NID_organizationalUnitName),
            std::vector<std::string>{"ABCDE12345"});
  EXPECT_EQ(Platform::Crypto::subjectEntries(leaf[0].get(), NID_commonName),
            std::vector<std::string>{"Developer ID Application: Example Publisher (ABCDE12345)"});
  EXPECT_TRUE(Platform::Crypto::allowsCodeSigning(leaf[0].get()));
  // RSA throughout: its PKCS#1 v1.5 signatures make reproducible releases, ECDSA's do not.
  for (const auto& certificate : {leaf[0].get(), chain[0].get(), root[0].get()}) {
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certificate)), EVP_PKEY_RSA);
  }
  // The intermediate may issue certificates but must not itself pass as one for code signing.
  EXPECT_FALSE(Platform::Crypto::allowsCodeSigning(chain[0].get()));
  EXPECT_EQ(X509_cmp(chain[1].get(), root[0].get()), 0);

  // The leaf chains to the root through the intermediate.
  X509_STORE* store = X509_STORE_new();
  // The store takes a reference of its own, so the certificate is still released by its owner in
  // `root`.
  X509_STORE_add_cert(store, root[0].get());
  // Accepts any purpose, so that this verification is about the links of the chain and not about
  // the use of the leaf.
  X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The intermediate goes in as untrusted: it may help to build the path, but the path must still
  // end at the root in the store.
  sk_X509_push(untrusted, chain[0].get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf[0].get(), untrusted);
  // The result is 1 only for a verified chain; 0 and negative values are failures.
  EXPECT_EQ(X509_verify_cert(context), 1);
  // The context refers to the store and the stack, so it is freed before them.
  X509_STORE_CTX_free(context);
  // Frees the stack alone, not the certificates in it, which still belong to `chain`.
  sk_X509_free(untrusted);
  X509_STORE_free(store);
}

TEST_F(ReleaseTool, IdentityNeverReplacesAnExistingOne) {
  std::string key = TalvoTest::readFile(identity() / "leaf.key");
  // Same folder and team but another name, so a replaced identity would have a new key. The
  // comparison below shows that the old key is still there byte for byte.
  auto again =
      runTool(releaseTool, TalvoTest::identityArguments("ABCDE12345", "Other", identity()));
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(isOneLine(again.error)) << again.error;
  EXPECT_EQ(TalvoTest::readFile(identity() / "leaf.key"), key);
}

TEST_F(ReleaseTool, BadUsageIsRefusedBeforeAnythingIsWritten) {
  // The first case has no arguments at all. The others cover an unknown command, a missing option,
  // characters not allowed in a team or name, an unknown option and an option given twice.
  struct Case {
    std::vector<std::string> arguments;
  } cases[] = {
      {{}},
      {{"publish"}},
      {{"identity", "--team", "ABCDE12345", "--name", "X"}},
      {{"identity", "--team", "ABC DE", "--name", "X", "--out", "never"}},
      {{"identity", "--team", "ABC\"DE", "--name", "X", "--out", "never"}},
      {{"identity", "--team", "T", "--name", "Quote\"d", "--out", "never"}},
      {{"identity", "--team", "T", "--name", "X", "--out", "never", "--extra", "1"}},
      {{"identity", "--team", "T", "--team", "U", "--name", "X", "--out", "never"}},
      {{"build", "--version", "1.2.3"}},
  };
  for (const auto& c : cases) {
    auto result = runTool(releaseTool, c.arguments);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.arguments);
    EXPECT_TRUE(isOneLine(result.error)) << result.error;
  }
  struct BuildCase {
    std::vector<std::string> extra;
  } buildCases[] = {
      {{"--arch", "ppc"}},        {{"--arch", "arm64,arm64"}},
      {{"--arch", ""}},           {{"--arch", "arm64,"}},
      {{"--min-os", "thirteen"}}, {{"--min-os", "13.0.0.1"}},
      {{"--frobnicate", "yes"}},  {{"--out"}},
  };
  for (const auto& c : buildCases) {
    auto result = build(c.extra);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.extra) << result.error;
    EXPECT_TRUE(isOneLine(result.error)) << result.error;
  }
  // A version must be three numbers in ASCII digits. The last value has three parts, but in
  // Arabic-Indic digits, which a check based on Unicode digits would let through.
  for (const char* version : {"1.2", "1.2.3.4", "v1.2.3", "1.2.x", "1..3", "١.٢.٣"}) {
    auto result = runTool(releaseTool, TalvoTest::buildArguments(app, identity(), out(), version));
    EXPECT_EQ(result.status, 2) << version;
  }
  // The requirement strings in this file put the bundle identifier between double quotes, where a
  // quote inside it would end the string early.
  for (const char* bundleID : {"com.exa\"mple", "com example", "com/example"}) {
    auto result =
        runTool(releaseTool, TalvoTest::buildArguments(app, identity(), out(), "1.2.3", bundleID));
    EXPECT_EQ(result.status, 2) << bundleID;
  }
  EXPECT_FALSE(fs::exists(out()));
  // `never` is a relative path, so it is looked for in the working directory and not in the
  // temporary folder.
  EXPECT_FALSE(fs::exists("never"));
}

// One line still, which names everything that is missing, in the order of the usage.
TEST_F(ReleaseTool, AUsageErrorNamesEveryMissingOption) {
  // `missing` is the start of the message up to the opening parenthesis, so the expected line
  // reads, for example, `talvo-release: missing --team (usage: `. The files named in the arguments
  // don't exist, which must not matter before the options are complete.
  struct Case {
    std::vector<std::string> arguments;
    std::string missing;
  } cases[] = {
      {{"build", "--version", "1.2.3"}, "missing --app, --bundle-id, --identity and --out ("},
      {{"build", "--app", "A.app", "--out", "o", "--version", "1.2.3"},
       "missing --bundle-id and --identity ("},
      {{"identity", "--team", "T"}, "missing --name and --out ("},
      {{"identity", "--out", "o", "--name", "N"}, "missing --team ("},
      {{"verify"}, "missing the release folder DIR and --config ("},
      {{"verify", "--config", "c.json"}, "missing the release folder DIR ("},
      {{"verify", "folder"}, "missing --config ("},
  };
  for (const auto& c : cases) {
    auto result = runTool(releaseTool, c.arguments);
    EXPECT_EQ(result.status, 2) << testing::PrintToString(c.arguments);
    EXPECT_TRUE(isOneLine(result.error)) << result.error;
    // Compares the start of the line only; the usage text itself may change freely.
    EXPECT_EQ(result.error.rfind("talvo-release: " + c.missing + "usage: ", 0), 0U) << result.error;
  }
}

TEST_F(ReleaseTool, UnusableInputsFailWithoutPartialOutput) {
  // Each `prepare` spoils one thing in the fixture's folder. The loop saves that folder beforehand
  // and puts it back afterwards, so the cases don't build on each other.
  struct Case {
    const char* name;
    std::function<void(ReleaseTool&)> prepare;
  } cases[] = {
      {"NoIdentity", [](ReleaseTool& t) { fs::remove(t.identity() / "leaf.key"); }},
      {"NotABundle", [](ReleaseTool& t) { fs::remove_all(t.app / "Contents"); }},
      {"NoExecutableKey",
       [](ReleaseTool& t) {
         TalvoTest::createFile(t.app / "Contents/Info.plist",
                               "<plist version=\"1.0\"><dict></dict></plist>");
       }},
      {"ExecutableOutsideMacOS",
       [](ReleaseTool& t) {
         std::string text = TalvoTest::readFile(t.app / "Contents/Info.plist");
         // The replaced element is 22 characters long: 8 for the opening tag, 5 for the name and 9
         // for the closing tag. The new value points out of the MacOS folder.
         text.replace(text.find("<string>Talvo</string>"), 22, "<string>../../x</string>");
         TalvoTest::createFile(t.app / "Contents/Info.plist", text);
       }},
      {"ExecutableIsALink",
       [](ReleaseTool& t) {
         fs::remove(t.app / "Contents/MacOS/Talvo");
         fs::create_symlink("/bin/true", t.app / "Contents/MacOS/Talvo");
       }},
      {"MalformedUniversalExecutable",
       [](ReleaseTool& t) {
         // Eight bytes: the header of a universal file that announces one slice, with nothing
         // after it to describe that slice. The length is passed because the zero bytes would
         // otherwise end the string.
         TalvoTest::createFile(t.app / "Contents/MacOS/Talvo",
                               std::string("\xCA\xFE\xBA\xBE\0\0\0\1", 8), 0755);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory scratch{"talvo-release-case"};
    fs::path saved = scratch / "saved";
    // copy_symlinks keeps links as links; without it the copy would follow them and the restored
    // folder would differ from the original.
    fs::copy(directory.path(), saved,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.prepare(*this);
    auto result = build();
    EXPECT_EQ(result.status, 1) << result.error;
    EXPECT_TRUE(isOneLine(result.error)) << result.error;
    // Standard output lists the files written, so a failed build must print nothing there.
    EXPECT_EQ(result.output, "");
    // The output folder may be missing or empty, but it may not hold files.
    if (fs::exists(out())) {
      EXPECT_TRUE(fs::is_empty(out())) << "partial output left behind";
    }
    // The folder is removed and made again at the same path, so the fixture's `directory` and
    // `app` stay valid for the next case.
    fs::remove_all(directory.path());
    fs::copy(saved, directory.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

// The self-check asks what every installer asks, the anchor included: an identity kept without
// its root is anchored at what this host trusts, and a chain that ends nowhere trusted is never
// published.
TEST_F(ReleaseTool, SelfCheckIsAnchoredEvenWithoutTheIdentitysRoot) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  // An empty platform root, so at first this host trusts no anchor.
  const fs::path platform = directory / "platform";
  fs::create_directories(platform);
  fs::path root = directory / "root.pem";
  // Moved out of the identity instead of deleted, because the second half installs it as the
  // host's anchor.
  fs::rename(identity() / "root.pem", root);
  const auto arguments = buildArguments({"--arch", "x64"});
  auto refused = runTool(releaseTool, arguments, {{"TALVO_PLATFORM_ROOT", platform.string()}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.error.find("does not chain to a trusted anchor"), std::string::npos)
      << refused.error;
  // The feed is what makes a release visible to readers, so it must not appear when the self-check
  // fails.
  EXPECT_FALSE(fs::exists(out() / "latest-mac.yml"));

  // The one thing that changes between the two runs is the trusted anchor; the identity still
  // lacks its root.
  fs::copy_file(root, platform / "anchors.pem");
  auto built = runTool(releaseTool, arguments, {{"TALVO_PLATFORM_ROOT", platform.string()}});
  EXPECT_EQ(built.status, 0) << built.error;
  EXPECT_TRUE(fs::exists(out() / "Talvo-2.14.0.dmg"));
}

// The whole road of a release: images and feed written, the feed read by the installer's reader,
// each image attached, its application verified and assessed, and refused once changed.
TEST_F(ReleaseTool, BuildsSignedImagesAndAFeedThatTheInstallerReads) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  // Taken before the build, to show later that signing and the new version keys went into a copy
  // of the bundle.
  auto before = snapshot(app);
  auto result = build({"--min-os", "13.0"});
  ASSERT_EQ(result.status, 0) << result.error;
  fs::path arm64 = out() / "Talvo-2.14.0-arm64.dmg", x64 = out() / "Talvo-2.14.0.dmg";
  // One path to a line in a fixed order: arm64, then x64, then the feed. The Intel image carries
  // no architecture in its name.
  EXPECT_EQ(lines(result.output), (std::vector<std::string>{arm64.string(), x64.string(),
                                                            (out() / "latest-mac.yml").string()}));
  EXPECT_EQ(result.error, "") << "a script sees nothing but the paths";
  EXPECT_EQ(snapshot(app), before) << "the input bundle was changed";
  // Names that start with a dot count as staging, which must be gone after a successful build.
  for (const auto& entry : fs::directory_iterator(out())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << "staging left behind";
  }

  std::string feed = TalvoTest::readFile(out() / "latest-mac.yml");
  // Filled by hand with the fields this check needs. The expected URLs are the folder of
  // `channelURL` with the image's name added.
  InstallerCore::Config config;
  config.channelURL = "https://downloads.example.test/desktop/mac/latest-mac.yml";
  config.allowedHosts = {"downloads.example.test"};
  config.macTeamID = "ABCDE12345";
  config.bundleID = "com.example.talvo";
  auto manifest = InstallerCore::readUpdateFeed(feed, config);
  ASSERT_EQ(manifest.artifacts.size(), 2u);
  const std::pair<const char*, fs::path> expected[] = {{"arm64", arm64}, {"x64", x64}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& artifact = manifest.artifacts[i];
    EXPECT_EQ(artifact.arch, expected[i].first);
    EXPECT_EQ(artifact.appVersion, "2.14.0");
    EXPECT_EQ(artifact.url, "https://downloads.example.test/desktop/mac/" +
                                expected[i].second.filename().string());
    EXPECT_EQ(artifact.sizeBytes, static_cast<std::int64_t>(fs::file_size(expected[i].second)));
    EXPECT_EQ(artifact.sha512, InstallerCore::hashFile(expected[i].second));
    fs::path blockMap = expected[i].second;
    blockMap += ".blockmap";
    // The line end is part of the searched text, so a size of 123 can't be satisfied by 1234.
    EXPECT_NE(feed.find("blockMapSize: " + std::to_string(fs::file_size(blockMap)) + "\n"),
              std::string::npos);
  }
  // The leading line break makes this match an unindented key at the top level, not one inside the
  // list of files.
  EXPECT_NE(feed.find("\npath: Talvo-2.14.0-arm64.dmg\n"), std::string::npos);
  EXPECT_NE(feed.find("\nreleaseDate: '"), std::string::npos);

  const TrustingPlatform platform(identity());
  const auto environment = platform.environment();
  // The conditions put on each application: an Apple-style anchor, the bundle identifier and the
  // team in the leaf certificate. The same string is used for the good bundle and the changed
  // copy.
  const std::string requirement =
      "anchor apple generic and identifier \"com.example.talvo\" and certificate "
      "leaf[subject.OU] = \"ABCDE12345\"";
  for (const auto& [architecture, image] : expected) {
    SCOPED_TRACE(architecture);
    const auto mountPoint = attach(image, environment);
    ASSERT_FALSE(mountPoint.empty());
    fs::path bundle = fs::path(mountPoint) / "Talvo.app";

    auto info = Platform::PropertyList::read(bundle / "Contents/Info.plist");
    EXPECT_EQ(*info.string("CFBundleShortVersionString"), "2.14.0");
    EXPECT_EQ(*info.string("CFBundleVersion"), "2.14.0");
    EXPECT_EQ(*info.string("CFBundleIdentifier"), "com.example.talvo");
    EXPECT_EQ(*info.string("LSMinimumSystemVersion"), "13.0");
    ASSERT_NE(info.value("NSHighResolutionCapable"), nullptr) << "other keys are kept";
    std::string executable = TalvoTest::readFile(bundle / "Contents/MacOS/Talvo");
    // The architectures stand in the header, so the first 4096 bytes are enough. The set must hold
    // exactly the one architecture of this image.
    EXPECT_EQ(InstallerCore::machOArchitectures(executable.substr(0, 4096)),
              std::set<std::string>{architecture});
    // The program's bytes must appear unbroken in the signed executable, so packing and signing
    // may add around them but not alter them.
    EXPECT_NE(executable.find(TalvoTest::readFile("/bin/true")), std::string::npos)
        << "the slice is the program itself";

    auto verified =
        runTool(toolPath("codesign"),
                {"--verify", "--strict", "--deep", "--requirement", requirement, bundle.string()},
                environment);
    EXPECT_EQ(verified.status, 0) << verified.error;
    auto assessed =
        runTool(toolPath("spctl"), {"--assess", "--type", "execute", bundle.string()}, environment);
    EXPECT_EQ(assessed.status, 0) << assessed.error;

    TemporaryDirectory scratch{"talvo-release-copy"};
    fs::path copy = scratch / "Talvo.app";
    // The attached image is read-only, so the byte is changed in a copy.
    writableCopy(bundle, copy);
    fs::path program = copy / "Contents/MacOS/Talvo";
    std::string changed = TalvoTest::readFile(program);
    // Flips the lowest bit of the middle byte. The size stays the same, so the change can be
    // noticed only by the contents.
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
    {
      // The inner block closes the stream, which writes out its buffer before codesign reads the
      // file.
      std::ofstream stream(program, std::ios::binary | std::ios::trunc);
      stream << changed;
    }
    EXPECT_EQ(
        runTool(toolPath("codesign"),
                {"--verify", "--strict", "--deep", "--requirement", requirement, copy.string()},
                environment)
            .status,
        1);
    // spctl returns 3 for an assessment that ended in denial, as opposed to 1 for an operation
    // that failed, so this also shows that the assessment took place.
    EXPECT_EQ(
        runTool(toolPath("spctl"), {"--assess", "--type", "execute", copy.string()}, environment)
            .status,
        3);

    // Uses the environment of the attach, so that the tool looks in the same platform root.
    auto detached = runTool(toolPath("hdiutil"), {"detach", mountPoint}, environment);
    EXPECT_EQ(detached.status, 0) << detached.error;
  }
}

// Whether two files hold the same bytes, as cmp(1) says.
std::vector<std::string> concat(std::vector<std::string> arguments,
                                const std::vector<std::string>& more) {
  // The first list is taken by value, so the caller's list stays as it was and a temporary can be
  // extended in place.
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// The serial that the signed feed in `folder` states.
std::int64_t feedSerialOf(const fs::path& folder) {
  const std::string feed = TalvoTest::readFile(folder / "latest-mac.yml");
  return InstallerCore::SignedFeed::validity(InstallerCore::SignedFeed::split(feed).content).serial;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  // cmp ends with 0 only for identical files; both a difference and an unreadable file give false.
  return runTool("/usr/bin/cmp", {a.string(), b.string()}).status == 0;
}

// Every file a build wrote, by name.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator returns entries in no particular order, so lists from two folders can be
  // compared only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A published image must never change under its name, so a release is reproducible: the same
// application, identity and time give the same images, block maps and feed. The feed is signed at
// the stated time, else now: without one only the images and block maps are the same.
TEST_F(ReleaseTool, TheSameInputsGiveTheSameReleaseByteForByte) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  ASSERT_EQ(build().status, 0);
  // A second folder, because a build refuses a version that its output folder already holds.
  const fs::path second = directory / "second";
  auto again = runTool(releaseTool, TalvoTest::buildArguments(app, identity(), second));
  ASSERT_EQ(again.status, 0) << again.error;
  ASSERT_EQ(fileNames(second), fileNames(out()));
  // Two images, a block map for each, and the feed.
  EXPECT_EQ(fileNames(out()).size(), 5U);
  for (const auto& name : fileNames(out())) {
    // Without a stated time the feed is signed at the current one, so its date, serial and
    // signature may differ between the two runs.
    if (name != "latest-mac.yml") {
      EXPECT_TRUE(sameBytes(out() / name, second / name)) << name;
    }
  }
  const std::string now = std::to_string(std::time(nullptr));
  // Both folders are new: in a folder with an earlier feed the serial could continue from that one
  // instead of the stated time, and the feeds would differ.
  const fs::path third = directory / "third", fourth = directory / "fourth";
  for (const auto& folder : {third, fourth}) {
    auto stated = runTool(releaseTool, TalvoTest::buildArguments(app, identity(), folder),
                          {{"SOURCE_DATE_EPOCH", now}});
    ASSERT_EQ(stated.status, 0) << stated.error;
  }
  for (const auto& name : fileNames(third)) {
    EXPECT_TRUE(sameBytes(third / name, fourth / name)) << name;
  }

  // The time is the publisher's to state; it dates the feed and everything in the images. A feed
  // signed so long ago must be valid for long enough to be of use now.
  const fs::path dated = directory / "dated";
  // 3650 days from 14 November 2023 reach 11 November 2033, so the feed is still valid long after
  // its stated signing time.
  auto stated =
      runTool(releaseTool,
              concat(TalvoTest::buildArguments(app, identity(), dated), {"--feed-days", "3650"}),
              {{"SOURCE_DATE_EPOCH", "1700000000"}});
  ASSERT_EQ(stated.status, 0) << stated.error;
  EXPECT_NE(TalvoTest::readFile(dated / "latest-mac.yml")
                .find("\nreleaseDate: '2023-11-14T22:13:20.000Z'\n"),
            std::string::npos);
  // The application and identity are the same, so the difference comes from the stated time inside
  // the image.
  EXPECT_FALSE(sameBytes(dated / "Talvo-2.14.0.dmg", out() / "Talvo-2.14.0.dmg"));
  // Attaching needs a platform root but no anchor, since no signature is checked on this mount.
  const TemporaryDirectory platformRoot{"talvo-release-platform"};
  const auto mountPoint =
      attach(dated / "Talvo-2.14.0.dmg", {{"TALVO_PLATFORM_ROOT", platformRoot.path().string()}});
  ASSERT_FALSE(mountPoint.empty());
  for (const char* file :
       {"Contents/Info.plist", "Contents/MacOS/Talvo", "Contents/_CodeSignature/CodeSignature",
        "Contents/Resources/readme.txt"}) {
    // The list mixes files the input had with the signature that the build adds; each must carry
    // the stated time and not the time it was written. lstat reads the entry itself.
    struct stat info {};
    ASSERT_EQ(::lstat((fs::path(mountPoint) / "Talvo.app" / file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mtim.tv_sec, 1700000000) << file;
  }
  // The variable must be a number of seconds; a calendar date is bad usage, not a reason to fall
  // back on the clock.
  EXPECT_EQ(runTool(releaseTool, TalvoTest::buildArguments(app, identity(), directory / "typo"),
                    {{"SOURCE_DATE_EPOCH", "2023-11-14"}})
                .status,
            2);
}

TEST_F(ReleaseTool, AVersionAlreadyInTheFolderIsRefusedUnlessReplaced) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  // Starts with the Intel image alone, so the loop below can try a build for the other
  // architecture.
  ASSERT_EQ(build({"--arch", "x64"}).status, 0);
  const auto published = snapshot(out());
  fs::create_directories(directory / "before");
  // The replacing build overwrites the feed, so the old one is set aside for comparing serials at
  // the end.
  fs::copy_file(out() / "latest-mac.yml", directory / "before" / "latest-mac.yml");
  // Any image of the version counts, whichever architectures this build makes.
  for (const auto& arguments : {buildArguments(), buildArguments({"--arch", "arm64"})}) {
    auto refused = runTool(releaseTool, arguments);
    EXPECT_EQ(refused.status, 1) << refused.error;
    EXPECT_TRUE(isOneLine(refused.error)) << refused.error;
    EXPECT_NE(refused.error.find("already holds Talvo-2.14.0.dmg of release 2.14.0"),
              std::string::npos)
        << refused.error;
    EXPECT_NE(refused.error.find("--replace"), std::string::npos) << refused.error;
    EXPECT_EQ(refused.output, "");
    // The snapshot covers contents and modes, so a refusal that came after a partial write would
    // show.
    EXPECT_EQ(snapshot(out()), published) << "a refused build changed the folder";
  }
  auto replaced = build({"--arch", "x64", "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.error;
  // The images are the same; the feed is signed anew, with a serial after the one it replaces.
  auto withoutFeed = [](std::map<std::string, std::string> entries) {
    // Works on a copy of the map, so `published` keeps its feed entry.
    entries.erase("latest-mac.yml");
    return entries;
  };
  EXPECT_EQ(withoutFeed(snapshot(out())), withoutFeed(published))
      << "the same inputs made other bytes";
  // Strictly greater, even when both builds fall into the same second, because the serial
  // continues from the feed being replaced.
  EXPECT_GT(feedSerialOf(out()), feedSerialOf(directory / "before"));
  // The next version goes beside it, and its feed replaces the older one.
  auto next = runTool(releaseTool, TalvoTest::buildArguments(app, identity(), out(), "2.15.0"));
  // A new version needs no `--replace`. The older image stays, so links to it keep working, while
  // the feed names the new version.
  ASSERT_EQ(next.status, 0) << next.error;
  EXPECT_TRUE(fs::exists(out() / "Talvo-2.14.0.dmg"));
  EXPECT_NE(TalvoTest::readFile(out() / "latest-mac.yml").find("version: 2.15.0\n"),
            std::string::npos);
}

// Identities made before RSA still sign: their releases verify, but ECDSA signatures differ each
// time, so two builds do not match.
TEST_F(ReleaseTool, AP256IdentityStillSignsButNotReproducibly) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  PublisherIdentity::CertificateRequest root, intermediate, leaf;
  root.commonName = "P256 Root CA";
  intermediate.commonName = "P256 Developer ID Certification Authority";
  // Root and intermediate are authorities; only the leaf is marked for code signing and carries
  // the team.
  root.certificateAuthority = intermediate.certificateAuthority = true;
  leaf.commonName = "Developer ID Application: P256 (ABCDE12345)";
  leaf.organizationalUnit = "ABCDE12345";
  leaf.codeSigning = true;
  for (auto* request : {&root, &intermediate, &leaf}) {
    // Changes the key type of the whole chain, so no RSA signature is left in it.
    request->keyType = Certificates::KeyType::ecP256;
  }
  PublisherIdentity::Identity p256;
  // The order is required: each certificate is signed with the key of the one before, and the
  // root, issued without a parent, signs itself.
  p256.root = PublisherIdentity::issue(root);
  p256.intermediate = PublisherIdentity::issue(intermediate, &p256.root);
  p256.leaf = PublisherIdentity::issue(leaf, &p256.intermediate);
  const fs::path folder = directory / "p256";
  // Writes the identity to a folder that is then given to build in place of the one the tool made.
  PublisherIdentity::write(p256, folder);

  const fs::path first = directory / "first", second = directory / "second";
  for (const auto& output : {first, second}) {
    auto built = runTool(releaseTool, TalvoTest::buildArguments(app, folder, output));
    ASSERT_EQ(built.status, 0) << built.error;
  }
  // ECDSA normally uses a new random number for each signature, so the signed applications differ
  // and with them the images.
  EXPECT_FALSE(sameBytes(first / "Talvo-2.14.0.dmg", second / "Talvo-2.14.0.dmg"));
  // Trusts the root of this chain rather than the fixture's, whose root didn't sign it.
  const TrustingPlatform platform(folder);
  const auto mountPoint = attach(first / "Talvo-2.14.0.dmg", platform.environment());
  ASSERT_FALSE(mountPoint.empty());
  auto verified = runTool(toolPath("codesign"),
                          {"--verify", "--strict", "--deep", "--requirement",
                           "anchor apple generic and identifier \"com.example.talvo\" and "
                           "certificate leaf[subject.OU] = \"ABCDE12345\"",
                           (fs::path(mountPoint) / "Talvo.app").string()},
                          platform.environment());
  EXPECT_EQ(verified.status, 0) << verified.error;
}

// The program of one architecture in a universal file, by its slice table.
std::string sliceOf(const std::string& universal, std::uint32_t cpuType) {
  // The second argument tells the parser how long the file is; here the whole file is in memory,
  // so it is the string's size.
  auto slices = Platform::readUniversalHeader(universal, universal.size());
  // Insists on a single slice of the wanted type, so an image that still held both architectures
  // gives an empty string and fails the comparison.
  if (!slices || slices->size() != 1 || slices->front().cpuType != cpuType) {
    return {};
  }
  return universal.substr(slices->front().offset, slices->front().size);
}

// Reads the program into memory and detaches again before returning, so the caller has no mount to
// look after.
std::string attachedExecutable(const fs::path& image, const fs::path& platform) {
  std::map<std::string, std::string> environment{{"TALVO_PLATFORM_ROOT", platform.string()}};
  const auto mountPoint = attach(image, environment);
  if (mountPoint.empty()) {
    return {};
  }
  std::string executable =
      TalvoTest::readFile(fs::path(mountPoint) / "Talvo.app/Contents/MacOS/Talvo");
  runTool(toolPath("hdiutil"), {"detach", mountPoint}, environment);
  return executable;
}

TEST_F(ReleaseTool, UniversalInputGivesEachImageItsOwnSlice) {
  if (!imageToolsBuilt()) {
    GTEST_SKIP() << "the disk-image and universal-file tools are not built";
  }
  // The two programs have clearly different contents, so a mixed-up slice can't go unnoticed. The
  // arm64 one is a plain script: lipo is told the architecture by `-arch` and isn't left to find
  // it out.
  std::string intel = TalvoTest::readFile("/bin/true"), arm = "#!/bin/sh\necho arm64 build\n";
  TalvoTest::createFile(directory / "arm-program", arm, 0755);
  fs::path executable = app / "Contents/MacOS/Talvo";
  auto made = runTool(toolPath("lipo"),
                      {"-create", "-arch", "arm64", (directory / "arm-program").string(), "-arch",
                       "x86_64", "/bin/true", "-output", (directory / "universal").string()});
  ASSERT_EQ(made.status, 0) << made.error;
  // The application's program is replaced before the build, which must then split it instead of
  // wrapping it whole.
  fs::copy_file(directory / "universal", executable, fs::copy_options::overwrite_existing);

  auto result = build();
  ASSERT_EQ(result.status, 0) << result.error;
  TemporaryDirectory platform{"talvo-release-platform"};
  // Compared with the original bytes, so the slice must come out with neither padding nor a
  // changed byte.
  EXPECT_EQ(sliceOf(attachedExecutable(out() / "Talvo-2.14.0-arm64.dmg", platform.path()),
                    Platform::cpuTypeARM64),
            arm);
  EXPECT_EQ(sliceOf(attachedExecutable(out() / "Talvo-2.14.0.dmg", platform.path()),
                    Platform::cpuTypeX86_64),
            intel);

  // A universal program without an arm64 slice can make only the Intel image.
  ASSERT_EQ(runTool(toolPath("lipo"), {"-create", "-arch", "x86_64", "/bin/true", "-output",
                                       (directory / "intel-only").string()})
                .status,
            0);
  fs::copy_file(directory / "intel-only", executable, fs::copy_options::overwrite_existing);
  // Clears the first release; otherwise the build would be refused because the version is already
  // there, not for the missing slice.
  fs::remove_all(out());
  // Without `--arch` the build wants both images, and one slice is missing. The same input
  // succeeds below once only x64 is asked for.
  auto refused = build();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.error.find("no arm64 slice"), std::string::npos) << refused.error;
  EXPECT_EQ(build({"--arch", "x64"}).status, 0);
  EXPECT_TRUE(fs::exists(out() / "Talvo-2.14.0.dmg"));
  EXPECT_FALSE(fs::exists(out() / "Talvo-2.14.0-arm64.dmg"));
}

#ifdef TALVO_SAMPLE_BUNDLE_DIR
// The sample application, released, attached, copied out with ditto, verified and opened through
// the workspace: it runs the slice for this processor and records its launch.
TEST_F(ReleaseTool, ReleasedSampleAppRunsFromItsImage) {
  if (!imageToolsBuilt() || !fs::exists(toolPath("ditto"))) {
    GTEST_SKIP() << "the disk-image, copy and universal-file tools are not built";
  }
  app = TALVO_SAMPLE_BUNDLE_DIR;
  // Builds for the processor the test runs on, as the program is started at the end.
  auto result = build({"--arch", InstallerCore::nativeArch()});
  ASSERT_EQ(result.status, 0) << result.error;
  fs::path image = out() / (InstallerCore::nativeArch() == "arm64" ? "Talvo-2.14.0-arm64.dmg"
                                                                   : "Talvo-2.14.0.dmg");
  const TrustingPlatform platform(identity());
  const auto environment = platform.environment();
  const auto mountPoint = attach(image, environment);
  ASSERT_FALSE(mountPoint.empty());

  TemporaryDirectory home{"talvo-release-home"};
  fs::path installed = home / "Applications/Talvo.app";
  // Creates the parent folder only; ditto makes the bundle itself.
  fs::create_directories(installed.parent_path());
  auto copied = runTool(toolPath("ditto"),
                        {"--rsrc", "--extattr", "--acl",
                         (fs::path(mountPoint) / "Talvo.app").string(), installed.string()});
  ASSERT_EQ(copied.status, 0) << copied.error;
  // Detached before the launch, so the program can run only from the installed copy.
  EXPECT_EQ(runTool(toolPath("hdiutil"), {"detach", mountPoint}, environment).status, 0);
  auto assessed = runTool(toolPath("spctl"), {"--assess", "--type", "execute", installed.string()},
                          environment);
  ASSERT_EQ(assessed.status, 0) << assessed.error;

  // The workspace starts the program with this process's environment.
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("TALVO_SAMPLE_QUIT_AFTER", "0.5", 1);
  // Starts the installed bundle and reports its identifier and process id, which are compared with
  // what the program writes about itself.
  auto running = Platform::Workspace::launchApplication(installed);
  EXPECT_EQ(running.bundleIdentifier, "com.example.talvo");
  fs::path record = home / ".talvo-sample/launches.jsonl";
  // Generous: the first start of a Qt program on a loaded machine can take a while.
  for (int wait = 0; wait < 600 && (!fs::exists(record) || fs::file_size(record) == 0); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(record)) << "the application did not record its launch";
  // Parses the whole file as one JSON value, which works because a new home folder holds the
  // record of a single launch.
  auto launch = nlohmann::json::parse(TalvoTest::readFile(record));
  EXPECT_EQ(launch.at("version"), "2.14.0");
  // The recorded process id must be the one the workspace reported, which ties the record to this
  // launch.
  EXPECT_EQ(launch.at("pid").get<long>(), static_cast<long>(running.processIdentifier));
  EXPECT_EQ(launch.at("executable"), (installed / "Contents/MacOS/Talvo").string());
}
#endif

TEST_F(ReleaseTool, BuildTellsItsStepsAndChecksWhenVerbose) {
  // `--verbose` takes no value, so the option after it is still read as an option.
  auto result = build({"--verbose", "--arch", "x64"});
  ASSERT_EQ(result.status, 0) << result.error;
  // Standard output still holds only the paths written.
  EXPECT_EQ(lines(result.output), (std::vector<std::string>{(out() / "Talvo-2.14.0.dmg").string(),
                                                            (out() / "latest-mac.yml").string()}));
  auto told = lines(result.error);
  for (const char* step : {"Signing Talvo.app for x64 as com.example.talvo",
                           "Imaging Talvo-2.14.0.dmg", "Hashing Talvo-2.14.0.dmg"}) {
    // Steps must match a whole line, so a step with more text on its line would not be found.
    EXPECT_NE(std::find(told.begin(), told.end(), step), told.end()) << step << "\n"
                                                                     << result.error;
  }
  int checks = 0;
  for (const auto& line : told) {
    // A carriage return is how a bar is redrawn on the same line. The output here isn't a
    // terminal, so none may appear.
    EXPECT_EQ(line.find('\r'), std::string::npos) << "a bar outside a terminal: " << line;
    EXPECT_EQ(line.rfind("FAIL", 0), std::string::npos) << line;
    // The comparison counts as 1 or 0, so this adds up the lines that begin with the image's PASS
    // prefix.
    checks += line.rfind("PASS Talvo-2.14.0.dmg: ", 0) == 0;
  }
  // Size, digest, attaching, the one application, its signature and its architecture.
  EXPECT_GE(checks, 6) << result.error;
}

TEST_F(ReleaseTool, BuildDrawsABarForLargeFilesOnATerminal) {
  // Incompressible, so that the image is large too.
  std::string noise(12 << 20, '\0');
  // A xorshift generator with a fixed start gives the same noise on each run. The start must not
  // be zero, because zero would stay zero through the shifts.
  std::uint32_t state = 2463534242U;
  for (auto& byte : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Keeps the lowest 8 bits of the 32-bit state.
    byte = static_cast<char>(state);
  }
  // Twelve MiB, or 12,582,912 bytes, placed in the bundle so that hashing the image takes in
  // enough data for the bar.
  TalvoTest::createFile(app / "Contents/Resources/noise.bin", noise);
  std::string command = releaseTool;
  for (const auto& argument : buildArguments({"--arch", "x64"})) {
    // The arguments are joined with spaces and without quoting, and a shell splits them again, so
    // none of these paths may contain a space or a character special to the shell.
    command += " " + argument;
  }
  // script(1) gives the tool a terminal of its own and copies what it shows.
  auto result = runTool("/usr/bin/script", {"-qec", command, "/dev/null"});
  // The `-e` in script's options passes on the tool's exit status; without it a failed build could
  // look like a success here.
  ASSERT_EQ(result.status, 0) << result.output << result.error;
  EXPECT_NE(result.output.find("Signing Talvo.app for x64"), std::string::npos) << result.output;
  // On a terminal the line starts with a carriage return and is redrawn in place, the opposite of
  // what the verbose test demands of a pipe. The next check requires that the bar reaches its end.
  EXPECT_NE(result.output.find("\rHashing Talvo-2.14.0.dmg ["), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("] 100% ("), std::string::npos) << result.output;
  EXPECT_NE(result.output.find((out() / "latest-mac.yml").string()), std::string::npos);
}

}  // namespace
