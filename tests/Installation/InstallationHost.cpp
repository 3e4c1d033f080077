/*
 * Builds a self-contained place to install into: a home, a platform root with a Volumes folder, an
 * Applications folder and a work folder, with two signing identities. makeApp, makeImage and
 * artifactFor produce a bundle, an image of it and the image's description, which release chains
 * together; other methods read back what an installation left behind. The constructor sets
 * environment variables of the whole process, so two Hosts alive at once would share those of the
 * later one. Scratch mounts and launched applications are recorded, and the destructor undoes
 * them.
 */
#include "Installation/InstallationHost.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/Workspace.hpp"
#include "support/TestBytes.hpp"

namespace InstallationTest {
namespace {

// Throwing here ends a test at the tool that failed, with its error output, rather than at some
// later assertion about a file that was never made.
void check(const TalvoTest::ToolResult& result, const std::string& what) {
  if (result.status != 0) {
    throw std::runtime_error(what + " failed (" + std::to_string(result.status) +
                             "): " + result.error);
  }
}

// Gives one entry as its mode, a colon and its content, so that two snapshots compare as plain
// strings. The mode is printed in decimal: a directory with mode 0755 reads "493:directory", and a
// file with mode 0644 starts with "420:". The status is taken without following links, so a link
// is described by its target's name, even a dangling one.
std::string describe(const fs::path& path) {
  auto status = fs::symlink_status(path);
  std::string description = std::to_string(static_cast<int>(status.permissions())) + ":";
  if (fs::is_symlink(status)) {
    description += "link:" + fs::read_symlink(path).string();
  } else if (fs::is_regular_file(status)) {
    description += TalvoTest::readFile(path);
  } else if (fs::is_directory(status)) {
    description += "directory";
  }
  return description;
}

}  // namespace

Host::Host()
    : home_(directory_ / "home"),
      root_(directory_ / "platform"),
      applications_(directory_ / "Applications"),
      work_(directory_ / "work"),
      // Unique per test process: tests running side by side never see each other's copies.
      bundleID_("com.example.talvo.test" + std::to_string(::getpid())) {
  for (const auto& folder : {home_, root_, root_ / "Volumes", applications_, work_}) {
    fs::create_directories(folder);
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  ::setenv("TALVO_PLATFORM_ROOT", root_.c_str(), 1);

  // Two publishers, both anchored: one is ours, the other signs for a foreign team.
  std::string anchors;
  for (bool foreign : {false, true}) {
    anchors += TalvoTest::readFile(identity(foreign) / "root.pem");
  }
  TalvoTest::writeFile(root_ / "anchors.pem", anchors);
  TalvoTest::writeFile(
      root_ / "SystemVersion.plist",
      Platform::PropertyList(Platform::PropertyList::Dictionary{{"ProductVersion", "15.0.0"}})
          .xml());

  // The version repeats the one written to SystemVersion.plist above; the two have to stay equal,
  // or the profile and the platform root would describe different systems.
  system = Platform::profileAt(home_, root_, fs::path(TalvoTest::toolPath("hdiutil")).parent_path(),
                               "15.0.0");
  // stagingDirectories and snapshot look into applications_, so the profile has to install into
  // that same folder.
  system.applicationsDirectory = applications_;
}

Host::~Host() {
  // Newest first, so that a mount inside an earlier one goes before it. The lazy unmount also
  // works while a file in the folder is still open.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  for (pid_t pid : launched_) {
    // A process that has exited but was not reaped still accepts the signal and is then reaped by
    // waitpid. One that was already reaped makes kill fail and is skipped.
    if (::kill(pid, SIGKILL) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
  }
  // detachAll throws when the volumes cannot be listed, and an exception must not leave the
  // destructor.
  try {
    detachAll();
  } catch (...) {
  }
}

// The identity is generated on the first call and found by its folder afterwards. The constructor
// asks for both, which is why the work folder has to exist before the anchors are collected.
fs::path Host::identity(bool foreign) {
  auto folder = work_ / (foreign ? "foreign-identity" : "identity");
  if (!fs::exists(folder)) {
    check(TalvoTest::runTool(
              TalvoTest::toolPath("talvo-release"),
              {"identity", "--team", foreign ? "ZYXWV98765" : teamID_, "--name",
               foreign ? "Other Publisher" : "Example Publisher", "--out", folder.string()}),
          "talvo-release identity");
  }
  return folder;
}

InstallerCore::Config Host::config() const {
  InstallerCore::Config config;
  config.installerVersion = "1.0.0";
  config.channelURL = "https://releases.example.com/latest-mac.yml";
  config.offlineURL = "https://releases.example.com/Talvo.dmg";
  config.allowedHosts = {"releases.example.com"};
  config.macTeamID = teamID_;
  config.bundleID = bundleID_;
  return config;
}

fs::path Host::makeApp(const AppSpec& spec) {
  // The counter is shared with makeImage and mountScratch, so names do not repeat within a Host:
  // after app-1 the next image is image-2.dmg. The folder around the bundle holds nothing else,
  // which lets release use it as the image's content.
  auto bundle = work_ / ("app-" + std::to_string(++made_)) / "Talvo.app";
  const auto identifier = spec.bundleID.value_or(bundleID_);
  Platform::PropertyList::Dictionary info{
      {"CFBundleExecutable", "Talvo"},
      {"CFBundleIdentifier", identifier},
      {"CFBundleShortVersionString", spec.version},
      {"CFBundleVersion", spec.version},
  };
  if (spec.minimumSystemVersion) {
    info.emplace("LSMinimumSystemVersion", *spec.minimumSystemVersion);
  }
  TalvoTest::createFile(bundle / "Contents/Info.plist", Platform::PropertyList(info).xml());
  const auto program = TalvoTest::readFile(INSTALLATION_TEST_PROGRAM);
  const auto executable = bundle / "Contents/MacOS/Talvo";
  fs::create_directories(executable.parent_path());
  if (spec.executable == AppSpec::Executable::plainProgram) {
    TalvoTest::createFile(executable, program, 0755);
  } else if (spec.executable == AppSpec::Executable::universal) {
    // The same test program is used for each slice. For x64 and arm64 the arguments are -create
    // -arch x86_64 PROGRAM -arch arm64 PROGRAM -output EXECUTABLE; only x64 needs translating to
    // the tool's name for it.
    std::vector<std::string> arguments{"-create"};
    for (const auto& architecture : spec.architectures) {
      arguments.insert(arguments.end(), {"-arch", architecture == "x64" ? "x86_64" : architecture,
                                         INSTALLATION_TEST_PROGRAM});
    }
    arguments.insert(arguments.end(), {"-output", executable.string()});
    check(TalvoTest::runTool(TalvoTest::toolPath("lipo"), arguments), "lipo");
    fs::permissions(executable, fs::perms(0755));
  }
  TalvoTest::createFile(bundle / "Contents/Resources/readme.txt", "Talvo " + spec.version + "\n");
  // The link is relative, so it stays valid inside a copy of the bundle or on a mounted image.
  fs::create_symlink("readme.txt", bundle / "Contents/Resources/current.txt");
  const auto helper = bundle / "Contents/Frameworks/Helper.framework";
  TalvoTest::createFile(helper / "Contents/Info.plist",
                        Platform::PropertyList(Platform::PropertyList::Dictionary{
                                                   {"CFBundleExecutable", "Helper"},
                                                   {"CFBundleIdentifier", identifier + ".helper"},
                                                   {"CFBundleShortVersionString", spec.version},
                                               })
                            .xml());
  TalvoTest::createFile(helper / "Contents/MacOS/Helper", "helper " + spec.version + "\n", 0755);
  // Extra files have to be in place before signing, so that the signature is made over the
  // finished bundle.
  for (const auto& [relative, bytes] : spec.extraFiles) {
    TalvoTest::createFile(bundle / "Contents" / relative, bytes);
  }
  if (spec.sign) {
    const auto publisher = identity(spec.foreignTeam);
    check(TalvoTest::runTool(
              TalvoTest::toolPath("codesign"),
              {"--sign", (publisher / "leaf.key").string(), "--cert",
               (publisher / "leaf.pem").string(), "--chain", (publisher / "chain.pem").string(),
               "--identifier", spec.signingIdentifier.value_or(identifier), "--deep",
               bundle.string()}),
          "codesign --sign");
  }
  return bundle;
}

// The folder's content becomes the root of the volume, so the caller passes the folder around
// Talvo.app and not the bundle itself.
fs::path Host::makeImage(const fs::path& volume) {
  auto image = work_ / ("image-" + std::to_string(++made_) + ".dmg");
  check(TalvoTest::runTool(TalvoTest::toolPath("hdiutil"), {"create", "-srcfolder", volume.string(),
                                                            "-volname", "Talvo", image.string()}),
        "hdiutil create");
  return image;
}

Release Host::release(const AppSpec& spec) {
  auto app = makeApp(spec);
  auto image = makeImage(app.parent_path());
  return {image, artifactFor(image, spec.version)};
}

// Size and hash are taken from the file as it is now; a test that changes the image afterwards has
// an artifact that no longer matches it. The minimum system, 12.0, lies below the Host's 15.0.0.
// The installed size is a fixed 1048576 bytes, not measured from the bundle.
InstallerCore::Artifact Host::artifactFor(const fs::path& image, const std::string& version) const {
  InstallerCore::Artifact artifact;
  artifact.platform = "darwin";
  artifact.arch = InstallerCore::nativeArch();
  artifact.appVersion = version;
  artifact.minOSVersion = "12.0";
  artifact.url = "Talvo-" + version + ".dmg";
  artifact.sizeBytes = static_cast<std::int64_t>(fs::file_size(image));
  artifact.installedSizeBytes = 1 << 20;
  artifact.sha512 = TalvoTest::sha512Hex(TalvoTest::readFile(image));
  return artifact;
}

// The destination must not exist yet: cp would put the bundle inside an existing folder, giving
// Talvo.app/Talvo.app. The -a option keeps links and modes as they are.
void Host::copyBundle(const fs::path& bundle, const fs::path& destination) {
  check(TalvoTest::runTool("/bin/cp", {"-a", bundle.string(), destination.string()}), "cp -a");
}

std::string Host::requirement() const {
  return "anchor apple generic and identifier \"" + bundleID_ +
         "\" and certificate leaf[subject.OU] = \"" + teamID_ + "\"";
}

// A missing bundle and a tool that reports an error give false too, not only a signature that does
// not fit.
bool Host::accepts(const fs::path& bundle) const {
  return TalvoTest::runTool(
             TalvoTest::toolPath("codesign"),
             {"--verify", "--strict", "--deep", "--requirement", requirement(), bundle.string()})
             .status == 0;
}

// An empty result stands for a missing bundle, an unreadable property list or an absent version,
// so a test can compare it without handling errors.
std::string Host::versionOf(const fs::path& bundle) {
  try {
    auto info = Platform::PropertyList::read(bundle / "Contents/Info.plist");
    const auto* version = info.string("CFBundleShortVersionString");
    return version ? *version : "";
  } catch (...) {
    return "";
  }
}

// The tool comes from the test's own lookup and not from `system.hdiutil`, so the answer stays
// real when a test replaces that one with a script.
std::vector<std::string> Host::attachedVolumes() const {
  auto result = TalvoTest::runTool(TalvoTest::toolPath("hdiutil"), {"info", "-plist"});
  check(result, "hdiutil info");
  return Platform::DiskImageInfo::attachedMountPoints(Platform::PropertyList::parse(result.output));
}

void Host::detachAll() const {
  for (const auto& volume : attachedVolumes()) {
    TalvoTest::runTool(TalvoTest::toolPath("hdiutil"), {"detach", volume});
  }
}

std::vector<fs::path> Host::stagingDirectories() const {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(applications_)) {
    if (entry.path().filename().string().starts_with(".talvo-install-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Keys are paths relative to the Applications folder. The iteration does not enter linked
// directories, so a link is one entry. Comparing two snapshots shows changed names, modes,
// contents and link targets, but not changed times.
std::map<std::string, std::string> Host::snapshot() const {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(applications_);
       it != fs::recursive_directory_iterator(); ++it) {
    entries[fs::relative(it->path(), applications_).string()] = describe(it->path());
  }
  return entries;
}

// A log that does not exist means no events yet. Names come in the order of the lines, one JSON
// object each; a line that does not parse throws.
std::vector<std::string> Host::events() const {
  std::vector<std::string> names;
  auto log = InstallerCore::privateCache(system) / "events.jsonl";
  if (!fs::exists(log)) {
    return names;
  }
  std::istringstream lines(TalvoTest::readFile(log));
  for (std::string line; std::getline(lines, line);) {
    names.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
  }
  return names;
}

fs::path Host::script(const std::string& name, const std::string& body) const {
  auto file = work_ / name;
  TalvoTest::createFile(file, "#!/bin/sh\n" + body, 0755);
  return file;
}

pid_t Host::launch(const fs::path& bundle) {
  // Applications start detached: an orphan comes back to this process to be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto application = Platform::Workspace::launchApplication(bundle);
  launched_.push_back(application.processIdentifier);
  return application.processIdentifier;
}

// A new mount hides what the folder held, so the content is copied aside first and copied back
// into the mounted volume. Returns false when the system refuses the mount, with the folder's
// content untouched, so a caller can tell this from a failed tool, which throws.
bool Host::mountScratch(const fs::path& folder, const std::string& options) {
  const auto kept = work_ / ("kept-" + std::to_string(++made_));
  fs::create_directories(folder);
  check(TalvoTest::runTool("/bin/cp", {"-a", folder.string(), kept.string()}), "cp -a");
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return false;
  }
  // Recorded before the content is copied back, so that the destructor unmounts the volume even if
  // a copy throws, for example because the size in `options` is too small. The mode is set because
  // the root of a tmpfs is writable for everyone by default.
  mounted_.push_back(folder);
  ::chmod(folder.c_str(), 0755);
  for (const auto& entry : fs::directory_iterator(kept)) {
    check(TalvoTest::runTool("/bin/cp", {"-a", entry.path().string(), folder.string()}), "cp -a");
  }
  return true;
}

// Changes the options of a volume that is already mounted and keeps its files, so nothing new is
// recorded for the destructor.
bool Host::remountScratch(const fs::path& folder, const std::string& options) {
  return ::mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

// Counts the blocks open to ordinary users, without those reserved for root, in units of f_frsize:
// 256 blocks of 4096 bytes give 1048576.
std::int64_t Host::freeBytes(const fs::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) {
    throw std::runtime_error("statvfs " + folder.string());
  }
  return static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
}

// The result is the number of inodes in use, so directories and links count as well as regular
// files: 1000 in total with 990 free gives 10.
std::int64_t Host::usedFiles(const fs::path& folder) {
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) != 0) {
    throw std::runtime_error("statvfs " + folder.string());
  }
  return static_cast<std::int64_t>(volume.f_files - volume.f_ffree);
}

}  // namespace InstallationTest
