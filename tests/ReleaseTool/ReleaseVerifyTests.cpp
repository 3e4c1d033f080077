#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Manifest.hpp"
#include "ReleaseCommands.hpp"
#include "SampleBundle.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::lines;
using TalvoTest::runTool;
using TalvoTest::toolPath;

const std::string feedName = "latest-mac.yml";
const std::string arm64Image = "Talvo-2.14.0-arm64.dmg", x64Image = "Talvo-2.14.0.dmg";

std::vector<std::string> failures(const std::string& output) {
  std::vector<std::string> failed;
  for (const auto& line : lines(output)) {
    if (line.rfind("FAIL ", 0) == 0) {
      failed.push_back(line);
    }
  }
  return failed;
}

// Whether a check line is about `file` (named alone or at the end of a path).
bool names(const std::string& line, const std::string& file) {
  return line.find(" " + file + ": ") != std::string::npos ||
         line.find("/" + file + ": ") != std::string::npos;
}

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
  auto entry = feed.find("  - url: " + image + "\n");
  auto line = feed.find("    " + key + ": ", entry);
  auto start = line + 4 + key.size() + 2;
  return feed.substr(start, feed.find('\n', start) - start);
}

// The feed with `key` of `image`'s entry set to `value`.
std::string withEntryValue(std::string feed, const std::string& image, const std::string& key,
                           const std::string& value) {
  auto entry = feed.find("  - url: " + image + "\n");
  auto line = feed.find("    " + key + ": ", entry);
  auto start = line + 4 + key.size() + 2;
  return feed.replace(start, feed.find('\n', start) - start, value);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The feed's base64 form of a file's SHA-512.
std::string sha512Base64(const fs::path& file) {
  auto hex = InstallerCore::hashFile(file);
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return InstallerCore::BuildConfig::encodeBase64(bytes);
}

// One signed release built for the test, copied for each broken variant.
class ReleaseVerify : public testing::Test {
 public:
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

  std::map<std::string, std::string> environment() const {
    return {{"HOME", (directory / "home").string()},
            {"TALVO_PLATFORM_ROOT", platform().string()},
            {"TALVO_TOOLS_DIR", ""}};
  }
  fs::path identity() const { return directory / "identity"; }
  fs::path release() const { return directory / "release"; }
  fs::path platform() const { return directory / "platform"; }
  fs::path config() const { return directory / "config.json"; }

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
    auto made = runTool(toolPath("hdiutil"),
                        {"create", "-srcfolder", volume.string(), "-volname", "Talvo", "-ov",
                         (folder / image).string()},
                        environment());
    ASSERT_EQ(made.status, 0) << made.error;
    auto feed = TalvoTest::readFile(folder / feedName);
    feed = withEntryValue(feed, image, "size", std::to_string(fs::file_size(folder / image)));
    feed = withEntryValue(feed, image, "sha512", sha512Base64(folder / image));
    TalvoTest::createFile(folder / feedName, feed);
  }

  TalvoTest::ToolResult verify(const fs::path& folder, std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments{"verify", folder.string(), "--config", config().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runTool(releaseTool, arguments, environment());
  }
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
  EXPECT_GE(all.size(), 8U) << result.output;
  for (const auto& line : all) {
    EXPECT_EQ(line.rfind("PASS ", 0), 0U) << line;
  }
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
    std::function<void(const fs::path& folder, const fs::path& config)> breakIt;
    std::string file;    // named by the failing line
    std::string reason;  // part of the failing line
  };
  auto editFeed = [](const fs::path& folder, const std::function<std::string(std::string)>& edit) {
    TalvoTest::createFile(folder / feedName, edit(TalvoTest::readFile(folder / feedName)));
  };
  // A break that replaces the first `from` in the feed's text with `to`.
  auto feedReplacing = [&](const std::string& from, const std::string& to) {
    return [=](const fs::path& folder, const fs::path&) {
      editFeed(folder, [&](const std::string& feed) { return replaced(feed, from, to); });
    };
  };
  const Case cases[] = {
      {"wrong digest",
       [&](const fs::path& folder, const fs::path&) {
         editFeed(folder, [](std::string feed) {
           return withEntryValue(feed, x64Image, "sha512", entryValue(feed, arm64Image, "sha512"));
         });
       },
       x64Image, "SHA-512"},
      {"wrong size",
       [&](const fs::path& folder, const fs::path&) {
         editFeed(folder, [](std::string feed) {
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
         TalvoTest::createFile(config, configuration("cdn.example.test"));
       },
       feedName, "Untrusted download URL"},
      {"image published outside the feed's folder",
       feedReplacing("url: " + x64Image, "url: https://releases.example.test/archive/" + x64Image),
       "https://releases.example.test/archive/" + x64Image, "not in the feed's folder"},
      {"signed by a foreign team",
       [&](const fs::path& folder, const fs::path&) {
         auto foreign = directory / "foreign";
         if (!fs::exists(foreign)) {
           ASSERT_EQ(
               runTool(releaseTool, TalvoTest::identityArguments("ZZZZZ99999", "Impostor", foreign),
                       environment())
                   .status,
               0);
         }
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
         TalvoTest::createFile(app / "Contents/Info.plist",
                               TalvoTest::infoPlist("com.example.talvo", "2.14.0"));
         replaceImage(folder, x64Image, volume);
       },
       x64Image, "Application signature or publisher mismatch"},
      {"image without the application",
       [&](const fs::path& folder, const fs::path&) {
         auto volume = directory / "empty-volume";
         fs::remove_all(volume);
         TalvoTest::createFile(volume / "README.txt", "Drag Talvo to Applications\n");
         replaceImage(folder, arm64Image, volume);
       },
       arm64Image, "no Talvo.app"},
      {"application needing a newer system than the feed states",
       [&](const fs::path& folder, const fs::path&) {
         fs::remove_all(folder);
         ASSERT_EQ(build(identity(), folder, {"--min-os", "14.0"}).status, 0);
         editFeed(folder, [](std::string feed) {
           return replaced(feed, "minimumSystemVersion: 14.0", "minimumSystemVersion: 13.0");
         });
       },
       arm64Image, "This macOS version is not supported"},
      {"configuration the installer cannot decode",
       [](const fs::path&, const fs::path& config) {
         TalvoTest::createFile(config, R"({"channelURL": "https://releases.example.test/x.yml"})");
       },
       "config.json", "configuration"},
  };
  const std::string good = TalvoTest::readFile(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = directory / "broken";
    fs::remove_all(folder);
    fs::copy(release(), folder, fs::copy_options::recursive);
    TalvoTest::createFile(config(), good);
    c.breakIt(folder, config());
    auto result = fs::exists(directory / "both.pem")
                      ? verify(folder, {"--anchors", (directory / "both.pem").string()})
                      : verifyTrustingTheIdentity(folder);
    fs::remove(directory / "both.pem");
    EXPECT_EQ(result.status, 1) << result.output;
    auto failed = failures(result.output);
    ASSERT_FALSE(failed.empty()) << result.output;
    bool found = false;
    for (const auto& line : failed) {
      found = found || (names(line, c.file) && line.find(c.reason) != std::string::npos);
    }
    EXPECT_TRUE(found) << "no line naming " << c.file << " with \"" << c.reason << "\" in\n"
                       << result.output;
    // One line on standard error says that the release failed.
    EXPECT_EQ(lines(result.error).size(), 1U) << result.error;
  }
}

TEST_F(ReleaseVerify, TrustsThePlatformRootsAnchorsWithoutAnchorsGiven) {
  auto untrusted = verify(release());
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(names(failures(untrusted.output).at(0), "anchors.pem")) << untrusted.output;

  fs::copy_file(identity() / "root.pem", platform() / "anchors.pem");
  auto trusted = verify(release());
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  // Checking mounts nothing in the publisher's own platform root.
  EXPECT_FALSE(fs::exists(platform() / "Volumes") && !fs::is_empty(platform() / "Volumes"));
}

TEST_F(ReleaseVerify, BadUsageIsRefused) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"verify"},
      {"verify", release().string()},
      {"verify", "--config", config().string()},
      {"verify", release().string(), "--config", config().string(), "--anchors"},
      {"verify", release().string(), "--config", config().string(), "--frobnicate", "1"},
  };
  for (const auto& arguments : commandLines) {
    auto result = runTool(releaseTool, arguments, environment());
    EXPECT_EQ(result.status, 2) << testing::PrintToString(arguments);
    EXPECT_EQ(lines(result.error).size(), 1U) << result.error;
  }
}

}  // namespace
