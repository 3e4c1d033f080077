#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerCore/DownloadCache.hpp"
#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

namespace InstallerCore {

// An application bundle's identity, read from its Contents/Info.plist.
struct ApplicationMetadata {
  std::string bundleID, version;
  static ApplicationMetadata read(const std::filesystem::path& bundle);
};

// The architectures ("arm64", "x64") a Mach-O executable's header declares.
std::set<std::string> machOArchitectures(std::string_view bytes);

// This machine's architecture: "arm64" or "x64".
std::string nativeArch();

// The per-user private cache directory, created (0700) and vetted on every call.
std::filesystem::path privateCache();
std::filesystem::path privateCache(const Platform::System& system);

// Runs a tool by absolute path with separate arguments and returns its standard output.
std::string run(const std::string& executable, const std::vector<std::string>& arguments);

// Verifies application bundles, installs a downloaded image's application into an Applications
// folder under a crash-safe journal, and settles what an interrupted installation left behind.
// Every path, tool, trust anchor and the running system's version come from the host profile.
// Holds no mutable state: every operation may be called any number of times.
class Installation {
 public:
  explicit Installation(Config config, Platform::System system = Platform::System::current());

  // Proves that `bundle` is signed by the configured team for the configured identifier (all
  // nested code and architectures, strictly), carries `expectedVersion`, runs on this system
  // version and is admitted by the system's assessment. Throws the first failure.
  void verifyApp(const std::filesystem::path& bundle, const std::string& expectedVersion) const;

  // The Talvo.app in `directory` when it is ours, at least `minimumVersion` (when given) and
  // verifies; none when it is absent, older, a copy of ours that fails verification, or one that
  // another account could change (anything in it not owned by this user or root, or writable by
  // others than its owner, or a folder that others may write to and is not sticky). Throws
  // "An unrelated application occupies Talvo.app" for another application at that name.
  std::optional<std::filesystem::path> existing(
      const std::filesystem::path& directory,
      const std::optional<std::string>& minimumVersion) const;

  // Throws "Not enough disk space" unless the volume holding `onVolume` has `bytes` available.
  void checkSpace(const std::filesystem::path& onVolume, std::int64_t bytes) const;

  // The Applications folder's preflight, before the download and again before the copy: this
  // user may write to `directory`, others may not rename or replace its entries (it is not
  // writable by others, or it is sticky), and a Talvo.app there that another account could
  // change is one this user may remove (else "Applications is not writable. Check folder
  // permissions or use the full DMG"); and its volume has room for twice `installedSizeBytes`
  // plus 512 MiB (else "Not enough disk space", also for a size no volume could hold).
  void checkApplicationsFolder(const std::filesystem::path& directory,
                               std::int64_t installedSizeBytes) const;

  // Installs the application of the disk image `dmg` (whose digest must still be
  // `artifact.sha512`) as `directory`/Talvo.app and returns that path; returns at once when a
  // verified copy at least as new is already there, only this user or root being able to change
  // it. A copy that another account could change is removed, not set aside. `progress` (may be
  // empty) hears `verifying` and `installing` on the calling thread. A failure after the copy has
  // begun is rolled back: the previous application, if one was set aside, is back in place, and a
  // copy moved in without one is removed again.
  std::filesystem::path install(const std::filesystem::path& dmg, const Artifact& artifact,
                                const std::filesystem::path& directory,
                                const std::function<void(InstallerMessage)>& progress) const;

  // Finishes or undoes what interrupted installations left in `directory`. With
  // `launchConfirmed`, the staging directories of verified installations are removed too.
  // When the application is missing, or is a copy of ours that fails verification, the newest
  // verifying copy that a swap took out of place (a set-aside previous.app, or the old copy still
  // at a staged name) comes back; a staging directory holding a backup newer than the copy in
  // place stays.
  void recover(const std::filesystem::path& directory, bool launchConfirmed) const;

  // When `directory` holds no Talvo.app (or, with `overADamagedCopy`, holds a copy of ours that
  // fails verification), puts back the newest verifying application that an installation took
  // out of place (as recover() would), so that the user has Talvo again before anything needs the
  // network. Nothing runs from a missing or damaged application, so no running check is made;
  // staging directories that cannot be read are skipped and left to recover(). Returns whether a
  // copy was put back. Throws the file-system error of the move.
  bool restoreBackup(const std::filesystem::path& directory, bool overADamagedCopy = false) const;

 private:
  void notRunning() const;
  // As notRunning(), counting also a copy still running from directory/Talvo.app after that
  // bundle was removed or replaced.
  void notRunning(const std::filesystem::path& directory) const;
  // Whether `directory`/Talvo.app is this user's copy of the application (by its identifier) and
  // fails verification as its own version.
  bool isDamagedOwnCopy(const std::filesystem::path& directory) const;

  Config config_;
  Platform::System system_;
};

}  // namespace InstallerCore
