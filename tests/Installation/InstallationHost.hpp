#pragma once

// A stand-in system of its own for each installation test: home, caches, Applications folder,
// platform root (trust anchors, volumes) in a fresh temporary directory; a throw-away publisher
// identity; signed application bundles and real disk images made with the build's tools.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace InstallationTest {

namespace fs = std::filesystem;

// What goes into a test application bundle.
struct AppSpec {
  std::string version = "1.0.0";
  std::optional<std::string> bundleID;           // the host's bundle identifier when unset
  std::optional<std::string> signingIdentifier;  // the bundle identifier when unset
  std::optional<std::string> minimumSystemVersion;
  // The slices of the universal executable ("arm64", "x64"), each the test program.
  std::vector<std::string> architectures = {"arm64", "x64"};
  enum class Executable { universal, plainProgram, missing };
  Executable executable = Executable::universal;
  bool foreignTeam = false;  // signed by another publisher
  bool sign = true;
  std::map<std::string, std::string> extraFiles;  // relative to Contents/
};

// The default application with another version.
inline AppSpec version(const std::string& text) {
  AppSpec spec;
  spec.version = text;
  return spec;
}

// A disk image and the feed's artifact for it.
struct Release {
  fs::path image;
  InstallerCore::Artifact artifact;
};

class Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::string& bundleID() const { return bundleID_; }
  const std::string& teamID() const { return teamID_; }
  fs::path applications() const { return applications_; }
  fs::path target() const { return applications_ / "Talvo.app"; }
  const fs::path& work() const { return work_; }
  const fs::path& platformRoot() const { return root_; }

  // The host profile, editable before an Installation is made from it.
  Platform::System system;
  InstallerCore::Config config() const;
  InstallerCore::Installation installation() const {
    return InstallerCore::Installation(config(), system);
  }

  // A signed Talvo.app in a fresh folder of its own; returns the bundle.
  fs::path makeApp(const AppSpec& spec = {});
  // An image of `volume`'s contents, made by the disk image tool.
  fs::path makeImage(const fs::path& volume);
  // An application and an image holding it as Talvo.app, with its artifact.
  Release release(const AppSpec& spec = {});
  InstallerCore::Artifact artifactFor(const fs::path& image, const std::string& version) const;

  // A copy of `bundle` at `destination` (links kept as links, modes kept).
  static void copyBundle(const fs::path& bundle, const fs::path& destination);

  // The requirement text that the installer checks.
  std::string requirement() const;
  // Whether the platform's code-signing tool accepts `bundle` strictly and deeply with the
  // configured requirement.
  bool accepts(const fs::path& bundle) const;
  // The CFBundleShortVersionString of `bundle`, or "" when unreadable.
  static std::string versionOf(const fs::path& bundle);

  // The mount points that the disk image tool reports as attached.
  std::vector<std::string> attachedVolumes() const;
  // Detaches everything still attached (after a test that killed a process holding one).
  void detachAll() const;

  // The staging directories in the Applications folder.
  std::vector<fs::path> stagingDirectories() const;
  // Every entry of the Applications folder: relative path -> type, mode and content.
  std::map<std::string, std::string> snapshot() const;
  // The events recorded in the host's private cache, in order.
  std::vector<std::string> events() const;

  // Writes an executable shell script into the work folder and returns its path.
  fs::path script(const std::string& name, const std::string& body) const;

  // Starts `bundle`'s program as the workspace does; stopped when the host goes away.
  pid_t launch(const fs::path& bundle);

  // Puts a file system of its own (tmpfs with `options`) at `folder`, keeping what the folder
  // held; false when mounting is not permitted here. Unmounted when the host goes away.
  bool mountScratch(const fs::path& folder, const std::string& options);
  // Changes the options of a scratch file system (its size or number of files).
  bool remountScratch(const fs::path& folder, const std::string& options);
  // The free bytes and free file slots of the file system holding `folder`.
  static std::int64_t freeBytes(const fs::path& folder);
  static std::int64_t usedFiles(const fs::path& folder);

 private:
  fs::path identity(bool foreign);

  TalvoTest::TemporaryDirectory directory_{"talvo-installation"};
  fs::path home_, root_, applications_, work_;
  std::string bundleID_, teamID_ = "ABCDE12345";
  std::optional<fs::path> foreignIdentity_;
  int made_ = 0;
  std::vector<pid_t> launched_;
  std::vector<fs::path> mounted_;
};

}  // namespace InstallationTest
