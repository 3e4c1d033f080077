/*
 * Runs the release tool's verify command as a separate process and judges it by its exit status,
 * its PASS and FAIL lines and its standard error. The fixture creates a signing identity, builds a
 * signed release and writes a matching configuration before each test. Tests that need a broken
 * release copy the good one, break one thing, sign the feed again where its text was edited, and
 * then look for the failure line that names the right file and reason. Several tests also compare
 * the number of output lines with that of a good run, so a check that could not run must still be
 * reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Manifest.hpp"
#include "ReleaseCommands.hpp"
#include "SampleBundle.hpp"
#include "support/SignedFeeds.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::lines;
using TalvoTest::runTool;
using TalvoTest::toolPath;

const std::string feedName = "latest-mac.yml";
// Neither name contains the other, so a search for "url: " plus the x64 name cannot hit the arm64
// entry. Both carry the version 2.14.0 and have to agree with what the build produces.
const std::string arm64Image = "Talvo-2.14.0-arm64.dmg", x64Image = "Talvo-2.14.0.dmg";

// Keeps the lines in the order they were printed, so at(0) is the first failure the tool reported;
// some tests rely on that.
std::vector<std::string> failures(const std::string& output) {
  std::vector<std::string> failed;
  for (const auto& line : lines(output)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (line.rfind("FAIL ", 0) == 0) {
      failed.push_back(line);
    }
  }
  return failed;
}

// Whether a check line is about `file` (named alone or at the end of a path).
bool names(const std::string& line, const std::string& file) {
  // The character before the name and the ": " after it keep a longer file name from matching by
  // its tail. "FAIL latest-mac.yml: ..." matches by the space, "FAIL /tmp/x/config.json: ..." by
  // the slash.
  return line.find(" " + file + ": ") != std::string::npos ||
         line.find("/" + file + ": ") != std::string::npos;
}

// Only the first allowed host varies; channelURL stays on releases.example.test. Passing another
// host therefore gives a well-formed configuration that does not allow the feed's own host.
std::string configuration(const std::string& host = "releases.example.test") {
  return R"({"installerVersion": "1.0.0",
  "channelURL": "https://releases.example.test/desktop/mac/latest-mac.yml",
  "offlineURL": "https://www.example.test/download",
  "allowedHosts": [")" +
         host + R"(", "www.example.test"],
  "macTeamID": "ABCDE12345", "bundleID": "com.example.talvo",
  "windowsSignerSHA256": ["0000000000000000000000000000000000000000000000000000000000000000"]})";
}

// The value of `key` in the files-list entry of `image`, in the feed's text.
std::string entryValue(const std::string& feed, const std::string& image, const std::string& key) {
  // The newline ends the match at the full image name. The entry must exist in the feed.
  auto entry = feed.find("  - url: " + image + "\n");
  // The search starts at the entry but does not stop at its end, so a key absent from this entry
  // would be found in the next one. The four spaces keep "size" from matching inside
  // "blockMapSize".
  auto line = feed.find("    " + key + ": ", entry);
  // Skips the four spaces of indent, the key and the ": " after it. For "size" the value starts 4
  // + 4 + 2 = 10 characters into the line.
  auto start = line + 4 + key.size() + 2;
  return feed.substr(start, feed.find('\n', start) - start);
}

// The feed with `key` of `image`'s entry set to `value`.
std::string withEntryValue(std::string feed, const std::string& image, const std::string& key,
                           const std::string& value) {
  // Finds the value just as entryValue does, with the same need for the image and key to be
  // present. The feed is taken by value, so the caller's text stays as it was.
  auto entry = feed.find("  - url: " + image + "\n");
  auto line = feed.find("    " + key + ": ", entry);
  auto start = line + 4 + key.size() + 2;
  return feed.replace(start, feed.find('\n', start) - start, value);
}

// Changes the first occurrence only and returns the text unchanged when there is none. A broken
// case whose search text no longer occurs in the feed would thus verify a good release, and the
// test would fail on the exit status.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The feed's base64 form of a file's SHA-512.
std::string sha512Base64(const fs::path& file) {
  auto hex = InstallerCore::hashFile(file);
  std::string bytes;
  // Turns each pair of hex digits into one byte, for example "a3" into 163. The 128 digits of a
  // SHA-512 give 64 bytes, which base64 writes as 88 characters.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return InstallerCore::BuildConfig::encodeBase64(bytes);
}

// `feed` without its signature line, signed anew by the publisher in `identity` as its own tools
// would sign an edited feed: a test that breaks something else leaves the signature valid.
void writeSignedFeed(const fs::path& file, std::string feed, const fs::path& identity) {
  // Cuts from the last signature marker to the end of the text, so the signature has to be the
  // feed's last content. A feed without one is signed as it stands.
  if (auto at = feed.rfind("# signature: "); at != std::string::npos) {
    feed.erase(at);
  }
  TalvoTest::createFile(file, TalvoTest::signWithOpenSSL(feed, identity));
}

// One signed release built for the test, copied for each broken variant.
class ReleaseVerify : public testing::Test {
 public:
  // The identity comes first because the build signs with it. A failed ASSERT here makes
  // GoogleTest skip the test body, so tests can take the release for granted. The platform folder
  // starts without an anchors.pem, and that is what makes a run without --anchors lack trusted
  // roots.
  void SetUp() override {
    fs::create_directories(directory / "home");
    fs::create_directories(platform());
    auto made =
        runTool(releaseTool, TalvoTest::identityArguments("ABCDE12345", "Example", identity()),
                environment());
    ASSERT_EQ(made.status, 0) << made.error;
    auto app = TalvoTest::makeApp(directory.path());
    auto built =
        runTool(releaseTool, TalvoTest::buildArguments(app, identity(), release()), environment());
    ASSERT_EQ(built.status, 0) << built.error;
    TalvoTest::createFile(config(), configuration());
  }

  // HOME and the platform root lie inside the temporary directory, so a test can place an
  // anchors.pem there and look for leftover mounts without involving the real system's folders.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", (directory / "home").string()},
            {"TALVO_PLATFORM_ROOT", platform().string()},
            {"TALVO_TOOLS_DIR", ""}};
  }
  fs::path identity() const { return directory / "identity"; }
  fs::path release() const { return directory / "release"; }
  fs::path platform() const { return directory / "platform"; }
  fs::path config() const { return directory / "config.json"; }

  // Builds a further release, for cases that need another signer or other build options. The input
  // application is made on first use and shared by later calls; the caller checks the returned
  // status.
  TalvoTest::ToolResult build(const fs::path& identityFolder, const fs::path& out,
                              std::vector<std::string> extra = {}) const {
    auto app = directory / "input" / "Talvo.app";
    if (!fs::exists(app)) {
      TalvoTest::makeApp(directory / "input");
    }
    auto arguments = TalvoTest::buildArguments(app, identityFolder, out);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(releaseTool, arguments, environment());
  }

  // Puts an image of `volume`'s contents in place of `image`, with the feed stating its size and
  // digest, so that only what the image holds is wrong.
  void replaceImage(const fs::path& folder, const std::string& image,
                    const fs::path& volume) const {
    // The image has to be written before the feed is edited, because the new size and digest are
    // read from the finished file. The -ov option lets hdiutil overwrite the image already there.
    auto made = runTool(toolPath("hdiutil"),
                        {"create", "-srcfolder", volume.string(), "-volname", "Talvo", "-ov",
                         (folder / image).string()},
                        environment());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(made.status, 0) << made.error;
    auto feed = TalvoTest::readFile(folder / feedName);
    feed = withEntryValue(feed, image, "size", std::to_string(fs::file_size(folder / image)));
    feed = withEntryValue(feed, image, "sha512", sha512Base64(folder / image));
    writeSignedFeed(folder / feedName, feed, identity());
  }

  // Adds no --anchors of its own, so without extra arguments the tool must find its trusted roots
  // in the platform root.
  TalvoTest::ToolResult verify(const fs::path& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments{"verify", folder.string(), "--config", config().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(releaseTool, arguments, environment());
  }
  // Trusts the root of the identity that SetUp created, which is what a good release needs in
  // order to pass.
  TalvoTest::ToolResult verifyTrustingTheIdentity(const fs::path& folder) const {
    return verify(folder, {"--anchors", (identity() / "root.pem").string()});
  }

  const std::string releaseTool = toolPath("talvo-release");
  TalvoTest::TemporaryDirectory directory{"talvo-verify"};
};

TEST_F(ReleaseVerify, AGoodReleasePassesEveryCheckWithALineEach) {
  auto result = verifyTrustingTheIdentity(release());
  EXPECT_EQ(result.status, 0) << result.output << result.error;
  EXPECT_EQ(result.error, "");
  auto all = lines(result.output);
  // A lower bound, so adding checks to the tool does not break this test.
  EXPECT_GE(all.size(), 8U) << result.output;
  for (const auto& line : all) {
    EXPECT_EQ(line.rfind("PASS ", 0), 0U) << line;
  }
  // A run that silently skipped one of these files would still print nothing but PASS lines, so
  // each file must be named at least once.
  for (const auto& file : {std::string("config.json"), feedName, arm64Image, x64Image}) {
    bool named = false;
    for (const auto& line : all) {
      named = named || names(line, file);
    }
    EXPECT_TRUE(named) << file << " not named in\n" << result.output;
  }
}

TEST_F(ReleaseVerify, BrokenReleasesAreRefusedWithALineNamingTheFile) {
  struct Case {
    const char* name;
    // Receives the configuration's path as well as the folder, since some cases break the
    // configuration and leave the release alone.
    std::function<void(const fs::path& folder, const fs::path& config)> breakIt;
    std::string file;    // named by the failing line
    std::string reason;  // part of the failing line
  };
  auto editFeed = [&](const fs::path& folder, const std::function<std::string(std::string)>& edit) {
    writeSignedFeed(folder / feedName, edit(TalvoTest::readFile(folder / feedName)), identity());
  };
  // A break that replaces the first `from` in the feed's text with `to`.
  auto feedReplacing = [&](const std::string& from, const std::string& to) {
    // Captures by copy because the strings are often temporaries, such as "url: " + x64Image, and
    // are gone by the time the loop calls this function.
    return [=](const fs::path& folder, const fs::path&) {
      editFeed(folder, [&](const std::string& feed) { return replaced(feed, from, to); });
    };
  };
  // The expected file tells who is blamed. What makes the reader refuse the feed is reported
  // against the feed, while a fact that disagrees with an image, or an address outside the feed's
  // folder, is reported against the image.
  const Case cases[] = {
      {"wrong digest",
       [&](const fs::path& folder, const fs::path&) {
         editFeed(folder, [](std::string feed) {
           // Borrows the other image's digest because it is well formed: the reader accepts the
           // feed, and the failure comes from comparing the digest with the file.
           return withEntryValue(feed, x64Image, "sha512", entryValue(feed, arm64Image, "sha512"));
         });
       },
       x64Image, "SHA-512"},
      {"wrong size",
       [&](const fs::path& folder, const fs::path&) {
         editFeed(folder, [](std::string feed) {
           // One more than the true size stays a valid size, so the comparison fails and not the
           // reading of the feed; a size of zero would be refused by the reader.
           auto size = std::stoll(entryValue(feed, x64Image, "size"));
           return withEntryValue(feed, x64Image, "size", std::to_string(size + 1));
         });
       },
       x64Image, "size"},
      {"image missing",
       [](const fs::path& folder, const fs::path&) { fs::remove(folder / arm64Image); }, arm64Image,
       "present"},
      {"image grown after the feed was written",
       [](const fs::path& folder, const fs::path&) {
         // Leaves the feed alone, so the file is 8 bytes longer than the size the feed states.
         TalvoTest::createFile(folder / arm64Image,
                               TalvoTest::readFile(folder / arm64Image) + "appended");
       },
       arm64Image, "size"},
      {"feed missing",
       [](const fs::path& folder, const fs::path&) { fs::remove(folder / feedName); }, feedName,
       "No such file"},
      {"feed naming an image of another version",
       feedReplacing("url: " + x64Image, "url: Talvo-2.13.0.dmg"), feedName,
       "Artifact version mismatch"},
      {"feed with a plain http address",
       feedReplacing("url: " + x64Image,
                     "url: http://releases.example.test/desktop/mac/" + x64Image),
       feedName, "Untrusted download URL"},
      {"feed the reader refuses",
       feedReplacing("    blockMapSize:", "    isAdminRightsRequired: false\n    blockMapSize:"),
       feedName, "Unsupported files list"},
      {"feed served from a host the installer may not contact",
       [](const fs::path&, const fs::path& config) {
         // The release is untouched. Its addresses still resolve to releases.example.test, which
         // this configuration no longer lists.
         TalvoTest::createFile(config, configuration("cdn.example.test"));
       },
       feedName, "Untrusted download URL"},
      {"image published outside the feed's folder",
       feedReplacing("url: " + x64Image, "url: https://releases.example.test/archive/" + x64Image),
       x64Image,
       "https://releases.example.test/archive/" + x64Image + " is not in the feed's folder"},
      {"signed by a foreign team",
       [&](const fs::path& folder, const fs::path&) {
         auto foreign = directory / "foreign";
         // Made only if it is not there yet, as with the input application in build().
         if (!fs::exists(foreign)) {
           ASSERT_EQ(
               runTool(releaseTool, TalvoTest::identityArguments("ZZZZZ99999", "Impostor", foreign),
                       environment())
                   .status,
               0);
         }
         // Replaces the copied release with one built and signed throughout by the foreign team.
         // It is consistent in itself, so what is wrong is that ZZZZZ99999 is not the configured
         // team ABCDE12345.
         fs::remove_all(folder);
         ASSERT_EQ(build(foreign, folder).status, 0);
         // Trusted roots are not the question: the foreign team's root is trusted too.
         TalvoTest::createFile(directory / "both.pem",
                               TalvoTest::readFile(identity() / "root.pem") +
                                   TalvoTest::readFile(foreign / "root.pem"));
       },
       x64Image, "Application signature or publisher mismatch"},
      {"unsigned application",
       [&](const fs::path& folder, const fs::path&) {
         auto volume = directory / "unsigned-volume";
         fs::remove_all(volume);
         auto app = TalvoTest::makeApp(volume);
         // The bundle ID and version match the configuration and the release, which leaves the
         // missing signature as the thing to be refused.
         TalvoTest::createFile(app / "Contents/Info.plist",
                               TalvoTest::infoPlist("com.example.talvo", "2.14.0"));
         replaceImage(folder, x64Image, volume);
       },
       x64Image, "Application signature or publisher mismatch"},
      {"image without the application",
       [&](const fs::path& folder, const fs::path&) {
         auto volume = directory / "empty-volume";
         fs::remove_all(volume);
         // A readable image that holds a file but no application.
         TalvoTest::createFile(volume / "README.txt", "Drag Talvo to Applications\n");
         replaceImage(folder, arm64Image, volume);
       },
       arm64Image, "no Talvo.app"},
      {"application needing a newer system than the feed states",
       [&](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         // The application is built to need 14.0 and the feed is then lowered to 13.0. The feed
         // thus promises support for systems on which the application would not run.
         ASSERT_EQ(build(identity(), folder, {"--min-os", "14.0"}).status, 0);
         editFeed(folder, [](std::string feed) {
           return replaced(feed, "minimumSystemVersion: 14.0", "minimumSystemVersion: 13.0");
         });
       },
       arm64Image, "This macOS version is not supported"},
      {"configuration the installer cannot decode",
       [](const fs::path&, const fs::path& config) {
         // Valid JSON, but the fields apart from channelURL are absent, so decoding fails rather
         // than parsing.
         TalvoTest::createFile(config, R"({"channelURL": "https://releases.example.test/x.yml"})");
       },
       "config.json", "configuration"},
  };
  // Some cases overwrite the shared configuration, so the good text is kept and written back
  // before each break.
  const std::string good = TalvoTest::readFile(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = directory / "broken";
    fs::remove_all(folder);
    // Every case starts from a fresh copy, so one break cannot leak into the next and the release
    // itself stays good.
    fs::copy(release(), folder, fs::copy_options::recursive);
    TalvoTest::createFile(config(), good);
    c.breakIt(folder, config());
    // both.pem exists only when the case just run created it; otherwise the fixture's own root is
    // the one trusted.
    auto result = fs::exists(directory / "both.pem")
                      ? verify(folder, {"--anchors", (directory / "both.pem").string()})
                      : verifyTrustingTheIdentity(folder);
    // Left in place, it would make the following cases trust the foreign root as well.
    fs::remove(directory / "both.pem");
    // Status 1 means that checks failed. Bad usage gives 2, so a mistyped command line cannot pass
    // for a refusal.
    EXPECT_EQ(result.status, 1) << result.output;
    auto failed = failures(result.output);
    ASSERT_FALSE(failed.empty()) << result.output;
    bool found = false;
    for (const auto& line : failed) {
      // File and reason must stand on the same line; two separate failures that each hold one of
      // them do not count.
      found = found || (names(line, c.file) && line.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(found) << "no line naming " << c.file << " with \"" << c.reason << "\" in\n"
                       << result.output;
    // One line on standard error says that the release failed.
    EXPECT_EQ(lines(result.error).size(), 1U) << result.error;
  }
}

// Goes through three sources of roots in order: none at all, an anchors.pem in the platform root,
// and an empty file given by option. The order matters because the platform's file stays in place
// once it is copied.
TEST_F(ReleaseVerify, TrustsThePlatformRootsAnchorsWithoutAnchorsGiven) {
  auto untrusted = verify(release());
  EXPECT_EQ(untrusted.status, 1);
  auto failed = failures(untrusted.output);
  ASSERT_FALSE(failed.empty()) << untrusted.output;
  // The missing roots must be the first failure told, before the checks that depend on them.
  EXPECT_TRUE(names(failed.at(0), "anchors.pem")) << untrusted.output;
  EXPECT_NE(failed.at(0).find("no trusted roots: pass --anchors ROOT.pem"), std::string::npos)
      << failed.at(0);
  // The checks that need the roots are still told, each as not run, and nothing else fails: the
  // publisher sees the same number of checks as when every one of them runs.
  for (const auto& image : {arm64Image, x64Image}) {
    bool signatureNotRun = false;
    for (const auto& line : failed) {
      signatureNotRun =
          signatureNotRun ||
          (names(line, image) &&
           line.find("verifies as the installer verifies it") != std::string::npos &&
           line.find(": not run: no trusted roots: pass --anchors ROOT.pem") != std::string::npos);
    }
    EXPECT_TRUE(signatureNotRun) << image << "\n" << untrusted.output;
  }
  // The roots, the two applications and the feed's signature.
  EXPECT_EQ(failed.size(), 4U) << untrusted.output;
  auto trustedByOption = verifyTrustingTheIdentity(release());
  EXPECT_EQ(lines(untrusted.output).size(), lines(trustedByOption.output).size())
      << untrusted.output << trustedByOption.output;
  // The summary on standard error has to agree with the report: four failures out of as many
  // checks as lines were printed.
  EXPECT_NE(untrusted.error.find("4 of " + std::to_string(lines(untrusted.output).size())),
            std::string::npos)
      << untrusted.error;

  fs::copy_file(identity() / "root.pem", platform() / "anchors.pem");
  auto trusted = verify(release());
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  // Checking mounts nothing in the publisher's own platform root.
  EXPECT_FALSE(fs::exists(platform() / "Volumes") && !fs::is_empty(platform() / "Volumes"));

  // Roots given that are no roots: the file's own trouble, and the signatures not run.
  TalvoTest::createFile(directory / "empty.pem", "");
  // The platform's anchors.pem is still present and good here, so four failures also show that the
  // tool does not fall back to it when the given file holds no roots.
  auto empty = verify(release(), {"--anchors", (directory / "empty.pem").string()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_TRUE(names(failures(empty.output).at(0), "empty.pem")) << empty.output;
  EXPECT_EQ(failures(empty.output).size(), 4U) << empty.output;
}

// Whatever another account leaves where the feed should be ends the check at once with a line
// saying what is there, in bounded memory; the images beside it are still checked on their own.
TEST_F(ReleaseVerify, AHostileFeedEndsAtOnceWithAClearFailure) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& feed)> plant;
    std::string reason;
  } cases[] = {
      {"FIFO", [](const fs::path& feed) { ASSERT_EQ(::mkfifo(feed.c_str(), 0644), 0); },
       "a FIFO, not a regular file"},
      {"link to /dev/zero", [](const fs::path& feed) { fs::create_symlink("/dev/zero", feed); },
       "a device, not a regular file (through the link latest-mac.yml)"},
      {"300 MB file",
       [](const fs::path& feed) {
         TalvoTest::createFile(feed, "");
         // Extends the empty file without writing its contents, so the test gets its size cheaply.
         // It is far above the limit of 131072 bytes.
         fs::resize_file(feed, 300'000'000);
       },
       "more than the 131072 bytes the installer reads of a feed"},
      {"folder", [](const fs::path& feed) { fs::create_directory(feed); },
       "a folder, not a regular file"},
  };
  // The line count of a good run is the measure for each case below: checks that cannot run must
  // still print a line.
  const auto good = lines(verifyTrustingTheIdentity(release()).output).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = directory / "hostile";
    fs::remove_all(folder);
    fs::copy(release(), folder, fs::copy_options::recursive);
    // The real feed has to go first, because mkfifo and the creation of a link fail when the name
    // is already taken.
    fs::remove(folder / feedName);
    c.plant(folder / feedName);
    // The deadline only keeps a hang from stalling the suite; it is far beyond any real run.
    auto result = runTool("/usr/bin/timeout",
                          {"60", releaseTool, "verify", folder.string(), "--config",
                           config().string(), "--anchors", (identity() / "root.pem").string()},
                          environment());
    // The timeout command passes on the tool's own status but exits with 124 when the deadline
    // expires, so expecting 1 also rules out a hang.
    ASSERT_EQ(result.status, 1) << result.output << result.error;
    auto failed = failures(result.output);
    ASSERT_FALSE(failed.empty()) << result.output;
    EXPECT_TRUE(names(failed.at(0), feedName)) << failed.at(0);
    EXPECT_NE(failed.at(0).find(c.reason), std::string::npos) << failed.at(0);
    EXPECT_EQ(lines(result.output).size(), good) << result.output;
    for (const auto& image : {arm64Image, x64Image}) {
      EXPECT_NE(result.output.find("PASS " + image + ": attaches as the installer attaches it"),
                std::string::npos)
          << result.output;
      EXPECT_NE(
          result.output.find("FAIL " + image +
                             ": SHA-512 as the feed states: not run: no feed to compare with"),
          std::string::npos)
          << result.output;
    }
  }
}

// A feed the reader refuses: the reader's own words, then which entry and key they point at; and
// each image beside the feed still checked on its own (present, attaches, signature), its size
// and digest not run for want of a feed to compare with.
TEST_F(ReleaseVerify, ARefusedFeedNamesTheEntryAndKeyAndTheImagesAreStillChecked) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> edit;
    std::string verdict;  // readUpdateFeed's message, word for word
    std::string where;
  } cases[] = {
      {"size of zero", [](std::string feed) { return withEntryValue(feed, x64Image, "size", "0"); },
       "Invalid artifact size or hash", "entry 2, " + x64Image + ": key size, line 9"},
      {"digest in hexadecimal",
       [](std::string feed) {
         // 128 hex digits are the right length for a SHA-512 in hexadecimal, but the feed wants
         // the 88 characters of base64.
         return withEntryValue(feed, arm64Image, "sha512", std::string(128, 'a'));
       },
       "Invalid artifact size or hash", "entry 1, " + arm64Image + ": key sha512, line 4"},
      {"a key the reader does not know",
       [](std::string feed) {
         return replaced(
             feed, "    blockMapSize:", "    isAdminRightsRequired: false\n    blockMapSize:");
       },
       "Unsupported files list", "entry 1, " + arm64Image + ": key isAdminRightsRequired, line 6"},
      {"a second size",
       [](std::string feed) {
         return replaced(feed, "  - url: " + x64Image + "\n",
                         "  - url: " + x64Image + "\n    size: 1\n");
       },
       "Duplicate feed field", "entry 2, " + x64Image + ": key size, line 10"},
      {"plain http",
       [](std::string feed) {
         return replaced(feed, "url: " + x64Image,
                         "url: http://releases.example.test/desktop/mac/" + x64Image);
       },
       "Untrusted download URL", "entry 2, " + x64Image + ": key url, line 7"},
      {"a byte that is not UTF-8",
       [](std::string feed) { return replaced(feed, "releaseDate: '", "releaseDate: '\xff"); },
       "Invalid feed encoding", "key releaseDate, line 13"},
      {"release version of two parts",
       [](std::string feed) { return replaced(feed, "version: 2.14.0", "version: 2.14"); },
       "Invalid version", "key version, line 1"},
  };
  const auto good = lines(verifyTrustingTheIdentity(release()).output).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = directory / "refused";
    fs::remove_all(folder);
    fs::copy(release(), folder, fs::copy_options::recursive);
    // Signing the edited feed again keeps its signature from adding a failure of its own, which
    // would upset the count of five below.
    writeSignedFeed(folder / feedName, c.edit(TalvoTest::readFile(folder / feedName)), identity());
    auto result = verifyTrustingTheIdentity(folder);
    EXPECT_EQ(result.status, 1);
    // Matches from FAIL to the line's end, so extra words after the position would fail the test
    // too.
    EXPECT_NE(result.output.find("FAIL latest-mac.yml: the installer reads the feed under the "
                                 "configuration's URL policy: " +
                                 c.verdict + " (" + c.where + ")\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(lines(result.output).size(), good) << result.output;
    for (const auto& image : {arm64Image, x64Image}) {
      for (const char* passed : {": present", ": attaches as the installer attaches it",
                                 ": holds one application, Talvo.app"}) {
        EXPECT_NE(result.output.find("PASS " + image + passed + "\n"), std::string::npos)
            << passed << "\n"
            << result.output;
      }
      EXPECT_NE(result.output.find(") verifies as the installer verifies it"), std::string::npos);
      for (const char* notRun :
           {": size as the feed states: not run: no feed to compare with",
            ": SHA-512 as the feed states: not run: no feed to compare with"}) {
        EXPECT_NE(result.output.find("FAIL " + image + notRun + "\n"), std::string::npos)
            << notRun << "\n"
            << result.output;
      }
    }
    // Only the feed, the images' sizes and their digests fail.
    EXPECT_EQ(failures(result.output).size(), 5U) << result.output;
  }
}

// An entry the installer's reader skips (anything but a disk image) never reaches a Mac: a
// release whose Intel image is a zip archive is "not supported" on every Intel Mac.
TEST_F(ReleaseVerify, AnEntryTheInstallerSkipsIsAFailureNamingIt) {
  auto folder = directory / "zip";
  fs::copy(release(), folder, fs::copy_options::recursive);
  // The file and its feed entry are renamed together while the bytes stay the same. Presence, size
  // and digest therefore still agree, and the skipped entry is the single failure.
  fs::rename(folder / x64Image, folder / "Talvo-2.14.0-mac.zip");
  auto feed = TalvoTest::readFile(folder / feedName);
  writeSignedFeed(folder / feedName,
                  replaced(feed, "url: " + x64Image, "url: Talvo-2.14.0-mac.zip"), identity());
  auto result = verifyTrustingTheIdentity(folder);
  EXPECT_EQ(result.status, 1);
  auto failed = failures(result.output);
  ASSERT_EQ(failed.size(), 1U) << result.output;
  EXPECT_TRUE(names(failed[0], "Talvo-2.14.0-mac.zip")) << failed[0];
  EXPECT_NE(failed[0].find("the installer skips entry 2 of latest-mac.yml"), std::string::npos)
      << failed[0];
  // The good release must pass the same check, which shows that the line is printed in both
  // outcomes.
  EXPECT_NE(verifyTrustingTheIdentity(release()).output.find(
                "PASS latest-mac.yml: every entry is an image the installer takes (a .dmg)\n"),
            std::string::npos);
}

TEST_F(ReleaseVerify, BadUsageIsRefused) {
  // In order: nothing after the command, no configuration, no folder, an option without its value,
  // and an unknown option.
  const std::vector<std::vector<std::string>> commandLines = {
      {"verify"},
      {"verify", release().string()},
      {"verify", "--config", config().string()},
      {"verify", release().string(), "--config", config().string(), "--anchors"},
      {"verify", release().string(), "--config", config().string(), "--frobnicate", "1"},
  };
  for (const auto& arguments : commandLines) {
    auto result = runTool(releaseTool, arguments, environment());
    // Status 2 keeps a command line the tool cannot act on apart from a release that was checked
    // and failed, which gives 1.
    EXPECT_EQ(result.status, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(lines(result.error).size(), 1U) << result.error;
  }
}

}  // namespace
