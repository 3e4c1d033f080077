#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::lines;
using TalvoTest::runTool;

const std::vector<std::string> platformTools = {"codesign", "ditto", "hdiutil", "lipo", "spctl"};

// The installed layout below the prefix, as the README documents it.
const std::string bundle = "lib/talvo/TalvoInstaller.app";
std::set<std::string> documentedFiles() {
  std::set<std::string> files = {"bin/talvo-release", "share/man/man1/talvo-release.1.gz"};
  for (const char* document : {"README.md", "changelog.Debian.gz", "copyright"}) {
    files.insert(std::string("share/doc/talvo-installer/") + document);
  }
  for (const auto& tool : platformTools) {
    files.insert("libexec/talvo-platform/" + tool);
  }
  if (TALVO_PACKAGE_HAS_INSTALLER) {
    files.insert(bundle + "/Contents/MacOS/TalvoInstaller");
    for (const char* resource : {"installer-locales.json", "intro-en.mp4", "intro-ja.mp4"}) {
      files.insert(bundle + "/Contents/Resources/" + resource);
    }
  }
  return files;
}

std::string field(const fs::path& package, const std::string& name) {
  auto result = runTool("/usr/bin/dpkg-deb", {"--field", package.string(), name});
  EXPECT_EQ(result.status, 0) << result.error;
  return result.output.empty() ? "" : result.output.substr(0, result.output.size() - 1);
}

// The package made from this build, and the tree it unpacks to.
struct Made {
  TalvoTest::TemporaryDirectory directory{"talvo-package"};
  fs::path package;
  fs::path root() const { return directory / "root"; }
  fs::path prefix() const { return root() / fs::path(TALVO_INSTALL_PREFIX).relative_path(); }
};

void holdsTheDocumentedLayoutAndNothingElse(const fs::path& package) {
  auto listing = runTool("/usr/bin/dpkg-deb", {"--contents", package.string()});
  ASSERT_EQ(listing.status, 0) << listing.error;
  const std::string prefixText =
      std::string(".").append(fs::path(TALVO_INSTALL_PREFIX).lexically_normal().string());
  std::set<std::string> files;
  for (const auto& line : lines(listing.output)) {
    if (line.empty() || line[0] == 'd') {
      continue;  // folders follow from the files
    }
    EXPECT_EQ(line[0], '-') << "not a plain file: " << line;
    auto path = line.substr(line.find("./"));
    ASSERT_EQ(path.rfind(prefixText + "/", 0), 0U) << "outside the prefix: " << line;
    auto relative = path.substr(prefixText.size() + 1);
    // The bundle may carry more of its own (Info.plist, further resources).
    if (relative.rfind(bundle + "/Contents/", 0) == 0 &&
        relative.rfind(bundle + "/Contents/MacOS/", 0) != 0 && !documentedFiles().count(relative)) {
      continue;
    }
    files.insert(relative);
  }
  EXPECT_EQ(files, documentedFiles());
}

void isVersionedAsTheProjectWithDependenciesAndNoScripts(const Made& made) {
  const auto& package = made.package;
  EXPECT_EQ(field(package, "Package"), "talvo-installer");
  EXPECT_EQ(field(package, "Version"), TALVO_PROJECT_VERSION "-1");
  auto depends = field(package, "Depends");
  for (const char* library : {"libc6", "libssl3", "libarchive13", "libplist3"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  }
  if (TALVO_PACKAGE_HAS_INSTALLER) {
    // Besides its libraries, the installer needs the plugins that play its intro videos and fonts
    // that draw every language of its catalog.
    for (const char* dependency :
         {"libqt6widgets6", "libcurl4", "gstreamer1.0-plugins-good", "gstreamer1.0-libav",
          "fonts-dejavu-core", "fonts-noto-ui-core", "fonts-wqy-microhei"}) {
      EXPECT_NE(depends.find(dependency), std::string::npos) << depends;
    }
  }
  auto control = made.directory / "control";
  auto unpacked = runTool("/usr/bin/dpkg-deb", {"--control", package.string(), control.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.error;
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(control)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"control", "md5sums"}));
}

void everyExtractedToolAnswersWithTheProjectVersion(const Made& made) {
  std::map<std::string, std::string> tools{{"talvo-release", "bin/talvo-release"}};
  for (const auto& tool : platformTools) {
    tools.emplace(tool, "libexec/talvo-platform/" + tool);
  }
  if (TALVO_PACKAGE_HAS_INSTALLER) {
    // It answers before it decodes its configuration or opens a window.
    tools.emplace("TalvoInstaller", bundle + "/Contents/MacOS/TalvoInstaller");
  }
  for (const auto& [name, relative] : tools) {
    auto file = made.prefix() / relative;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_exec, fs::perms::others_exec)
        << file;
    auto result = runTool(file.string(), {"--version"}, {{"TALVO_TOOLS_DIR", ""}});
    EXPECT_EQ(result.status, 0) << name << ": " << result.error;
    EXPECT_EQ(result.output, name + " " + TALVO_PROJECT_VERSION + "\n");
  }
}

// Without $TALVO_TOOLS_DIR, the installed talvo-release signs and images with the installed
// tools, with no build tree in sight.
void theExtractedReleaseToolFindsTheExtractedSystemTools(const Made& made) {
  auto work = made.directory / "release";
  fs::create_directories(work);
  std::map<std::string, std::string> environment{
      {"TALVO_TOOLS_DIR", ""},
      {"HOME", (work / "home").string()},
      {"TALVO_PLATFORM_ROOT", (work / "platform").string()}};
  auto releaseTool = (made.prefix() / "bin/talvo-release").string();
  auto identity = runTool(releaseTool,
                          {"identity", "--team", "ABCDE12345", "--name", "Packager Check", "--out",
                           (work / "identity").string()},
                          environment);
  ASSERT_EQ(identity.status, 0) << identity.error;
  auto app = work / "Talvo.app";
  TalvoTest::createFile(app / "Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleExecutable</key><string>Talvo</string>"
                        "<key>CFBundleIdentifier</key><string>com.example.talvo</string>"
                        "<key>CFBundleShortVersionString</key><string>0.1.0</string>"
                        "</dict></plist>\n");
  TalvoTest::createFile(app / "Contents/MacOS/Talvo", TalvoTest::readFile("/bin/true"), 0755);
  auto built = runTool(
      releaseTool,
      {"build", "--app", app.string(), "--version", "3.1.4", "--bundle-id", "com.example.talvo",
       "--identity", (work / "identity").string(), "--out", (work / "out").string()},
      environment);
  ASSERT_EQ(built.status, 0) << built.error;
  EXPECT_TRUE(fs::is_regular_file(work / "out/Talvo-3.1.4-arm64.dmg"));
  EXPECT_TRUE(fs::is_regular_file(work / "out/Talvo-3.1.4.dmg"));
  EXPECT_TRUE(fs::is_regular_file(work / "out/latest-mac.yml"));
}

// What a packager's lintian says of the package: no error, and no override that could hide one.
void passesLintianWithoutOverrides(const Made& made) {
  auto listing = runTool("/usr/bin/dpkg-deb", {"--contents", made.package.string()});
  ASSERT_EQ(listing.status, 0) << listing.error;
  EXPECT_EQ(listing.output.find("lintian/overrides"), std::string::npos) << listing.output;
  auto checked = runTool("/usr/bin/lintian", {"--fail-on", "error", made.package.string()});
  EXPECT_EQ(checked.status, 0) << checked.output << checked.error;
  for (const auto& line : lines(checked.output)) {
    EXPECT_NE(line.rfind("E: ", 0), 0U) << line;
  }
  // Every program is stripped; their symbols stay in the build tree.
  for (const auto& entry : fs::recursive_directory_iterator(made.prefix())) {
    if (!entry.is_regular_file() ||
        (entry.status().permissions() & fs::perms::owner_exec) == fs::perms::none) {
      continue;
    }
    auto described = runTool("/usr/bin/file", {"--brief", entry.path().string()});
    EXPECT_NE(described.output.find(", stripped"), std::string::npos)
        << entry.path() << ": " << described.output;
  }
}

// One test: packing reinstalls the entire build, so the package is made once and looked at
// from every side.
TEST(Package, DebianPackageOfTheInstalledLayout) {
  Made made;
  auto packed = runTool(TALVO_CPACK_COMMAND, {"-G", "DEB", "--config", TALVO_CPACK_CONFIG, "-B",
                                              (made.directory / "out").string()});
  ASSERT_EQ(packed.status, 0) << packed.output << packed.error;
  EXPECT_EQ(packed.error.find("Warning"), std::string::npos) << packed.error;
  for (const auto& entry : fs::directory_iterator(made.directory / "out")) {
    if (entry.path().extension() == ".deb") {
      made.package = entry.path();
    }
  }
  ASSERT_FALSE(made.package.empty()) << packed.output;
  auto extracted =
      runTool("/usr/bin/dpkg-deb", {"-x", made.package.string(), made.root().string()});
  ASSERT_EQ(extracted.status, 0) << extracted.error;

  {
    SCOPED_TRACE("layout");
    holdsTheDocumentedLayoutAndNothingElse(made.package);
  }
  {
    SCOPED_TRACE("control");
    isVersionedAsTheProjectWithDependenciesAndNoScripts(made);
  }
  {
    SCOPED_TRACE("versions");
    everyExtractedToolAnswersWithTheProjectVersion(made);
  }
  {
    SCOPED_TRACE("release tool");
    theExtractedReleaseToolFindsTheExtractedSystemTools(made);
  }
  {
    SCOPED_TRACE("lintian");
    passesLintianWithoutOverrides(made);
  }
}

// A build for a staging release server makes a package of another name, so that it can never be
// installed in the place of the production one. Configuring is enough to see the name.
TEST(Package, AStagingBuildNamesItsPackageApart) {
  TalvoTest::TemporaryDirectory directory{"talvo-staging-package"};
  const std::vector<std::pair<std::vector<std::string>, std::string>> builds{
      {{}, "talvo-installer"},
      {{"-DTALVO_STAGING_CONNECT_TO=downloads.talvo.test:443:127.0.0.1:9"},
       "talvo-installer-staging"},
      {{"-DTALVO_STAGING_CA_FILE=/nonexistent/ca.pem"}, "talvo-installer-staging"}};
  int index = 0;
  for (const auto& [settings, name] : builds) {
    SCOPED_TRACE(name);
    auto build = directory / std::to_string(index++);
    std::vector<std::string> arguments{
        "-S",           TALVO_SOURCE_DIR,          "-B",
        build.string(), "-DTALVO_BUILD_TESTS=OFF", "-DTALVO_BUILD_APP=OFF"};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    auto configured = runTool(TALVO_CMAKE_COMMAND, arguments);
    ASSERT_EQ(configured.status, 0) << configured.output << configured.error;
    auto config = TalvoTest::readFile(build / "CPackConfig.cmake");
    EXPECT_NE(config.find("set(CPACK_PACKAGE_NAME \"" + name + "\")"), std::string::npos);
    EXPECT_TRUE(fs::exists(build / "package/changelog.Debian.gz"));
  }
}

// Installing under another prefix than the configured one gives an installer that cannot find
// its tools: the install says so, and lays out the same tree.
TEST(Package, InstallingElsewhereWarnsThatTheInstallerWouldNotFindItsTools) {
  TalvoTest::TemporaryDirectory directory{"talvo-install-elsewhere"};
  auto prefix = directory / "elsewhere";
  auto installed =
      runTool(TALVO_CMAKE_COMMAND, {"--install", TALVO_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(installed.status, 0) << installed.error;
  EXPECT_NE(installed.error.find("-DCMAKE_INSTALL_PREFIX=" + prefix.string()), std::string::npos)
      << installed.error;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (!entry.is_directory()) {
      files.insert(fs::relative(entry.path(), prefix).string());
    }
  }
  for (const auto& file : documentedFiles()) {
    EXPECT_TRUE(files.count(file)) << file;
  }
}

}  // namespace
