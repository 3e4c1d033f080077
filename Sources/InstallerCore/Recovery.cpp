// Settling what interrupted installations left in the Applications folder: an unfinished copy
// goes, the newest set-aside previous application comes back when the application is missing,
// and an application that did arrive is checked against its journal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "InstallerCore/Events.hpp"
#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstalledCopy.hpp"
#include "InstallerCore/InstalledVersion.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"

namespace InstallerCore {
namespace {

namespace fs = std::filesystem;

// One of this user's staging directories, with its journal (none when it never got one).
struct Staging {
  fs::path path;
  std::optional<InstallJournal::Journal> journal;

  // A directory without a journal died before it wrote one, so it never touched the target:
  // it is settled as a copy in progress.
  std::string phase() const {
    return journal ? journal->phase() : std::string(InstallJournal::copying);
  }
  bool isSwap() const {
    const auto reached = phase();
    return reached == InstallJournal::replacing || reached == InstallJournal::installed;
  }
  fs::path backup() const { return path / InstallJournal::backupName; }
};

// Whether `name` is among the names listed in `directory` (exact, case-sensitive).
bool listed(const fs::path& directory, std::string_view name) {
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename() == name) {
      return true;
    }
  }
  return false;
}

// The version an application's Info.plist names, or none when it cannot be read.
std::optional<std::string> bundleVersion(const fs::path& bundle) {
  try {
    const auto info = Platform::PropertyList::read(bundle / "Contents" / "Info.plist");
    if (const std::string* version = info.string("CFBundleShortVersionString")) {
      return *version;
    }
  } catch (const fs::filesystem_error&) {
  } catch (const Platform::PropertyListError&) {
  }
  return std::nullopt;
}

// Reads and checks the staging directory's journal; none when it has no journal file (the
// process died before writing it, so nothing at the target was touched).
std::optional<InstallJournal::Journal> readJournal(const fs::path& staging) {
  std::string bytes;
  try {
    bytes = Platform::readFile(staging / InstallJournal::fileName, InstallJournal::maximumSize,
                               Platform::Links::refuse);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) {
      return std::nullopt;
    }
    throw;
  }
  return InstallJournal::parse(bytes);
}

// The staging directory at `entry` with its journal; none when `entry` is no staging directory
// or another account's. Throws "Unsafe recovery directory" for a link, and the journal's read or
// parse error.
std::optional<Staging> readStaging(const fs::path& entry) {
  if (!InstallJournal::isStagingName(entry.filename().string())) {
    return std::nullopt;
  }
  struct stat information {};
  if (::lstat(entry.c_str(), &information) != 0) {
    Platform::throwFileError("Cannot read file attributes", entry);
  }
  require(!S_ISLNK(information.st_mode), "Unsafe recovery directory");
  if (information.st_uid != ::geteuid()) {
    return std::nullopt;  // another account's installation, in a shared folder: theirs to settle
  }
  return Staging{entry, readJournal(entry)};
}

// Whether the staging directory holds a set-aside application that is not a link.
bool holdsBackup(const Staging& staging) {
  if (!listed(staging.path, InstallJournal::backupName)) {
    return false;
  }
  const auto status = Platform::linkStatus(staging.backup());
  if (!status) {
    Platform::throwFileError("Cannot read file attributes", staging.backup(), ENOENT);
  }
  return !status->isLink();
}

// The swap whose set-aside application is the newest version (the first listed among equals;
// one whose version does not parse counts as the oldest), or none when no swap set one aside.
// Only set-aside copies are candidates: a staged copy was never the user's application.
// Throws "Unsafe recovery backup" when a backup is a link.
const Staging* newestBackup(const std::vector<Staging>& swaps) {
  const Staging* newest = nullptr;
  std::optional<std::string> newestVersion;
  for (const auto& staging : swaps) {
    if (!listed(staging.path, InstallJournal::backupName)) {
      continue;
    }
    require(holdsBackup(staging), "Unsafe recovery backup");
    if (!InstalledCopy::isOwnedSafely(staging.backup())) {
      continue;  // another account could have changed it since: never put back to run
    }
    auto version = bundleVersion(staging.backup());
    if (!newest || InstalledVersion::compare(version, newestVersion) > 0) {
      newest = &staging;
      newestVersion = std::move(version);
    }
  }
  return newest;
}

// Moves the staging directory's backup in as the application; the directory then has nothing
// left to settle and goes.
void putBack(const fs::path& directory, const Staging& staging, const Platform::System& system) {
  const auto target = directory / InstallJournal::targetName;
  if (::rename(staging.backup().c_str(), target.c_str()) != 0) {
    Platform::throwFileError("Cannot restore previous application", target);
  }
  Platform::syncDirectory(directory);
  Platform::removeTree(staging.path);
  InstallerEvents::record(system, "recovery_backup_restored");
}

}  // namespace

void Installation::recover(const fs::path& directory, bool launchConfirmed) const {
  // Every staging directory is read and checked before anything is changed.
  std::vector<Staging> stagings;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (auto staging = readStaging(entry.path())) {
      stagings.push_back(std::move(*staging));
    }
  }
  if (stagings.empty()) {
    return;
  }
  if (!launchConfirmed) {
    notRunning(directory);
  }
  for (const auto& staging : stagings) {
    require(staging.phase() == InstallJournal::copying || staging.isSwap(),
            "Unknown installation phase");
  }

  std::vector<Staging> swaps;
  for (auto& staging : stagings) {
    if (staging.isSwap()) {
      swaps.push_back(std::move(staging));
    } else {
      Platform::removeTree(staging.path);  // a copy in progress: the target was never touched
    }
  }

  // The application is missing: the newest copy that any swap set aside comes back, whichever
  // staging directory the folder happens to list first.
  const Staging* restored = nullptr;
  if (!listed(directory, InstallJournal::targetName)) {
    restored = newestBackup(swaps);
    if (restored) {
      putBack(directory, *restored, system_);
    }
  }

  const auto target = directory / InstallJournal::targetName;
  for (const auto& staging : swaps) {
    if (&staging == restored) {
      continue;
    }
    if (!listed(directory, InstallJournal::targetName)) {
      // No swap had anything to put back: the transaction is over.
      Platform::removeTree(staging.path);
      InstallerEvents::record(system_, "recovery_missing_app_cleared");
      continue;
    }
    const auto version = staging.journal->version();
    require(version.has_value(), "Missing transaction version");
    if (auto current = bundleVersion(target); current && *current != *version) {
      // The application is another version than this journal installs: a later installation
      // superseded it, or it died before its swap began, leaving the older copy in place.
      // Either way the transaction is over, but a backup newer than the copy in place is the
      // newest Talvo the user had: its directory stays until a copy at least as new is in place.
      if (!holdsBackup(staging) ||
          InstalledVersion::compare(current, bundleVersion(staging.backup())) >= 0) {
        Platform::removeTree(staging.path);
      }
      continue;
    }
    try {
      verifyApp(target, *version);
    } catch (const InstallerError&) {
      // A damaged copy: the next installation replaces it. Its staging directory stays until
      // then, and the others are settled meanwhile.
      continue;
    }
    if (launchConfirmed) {
      Platform::removeTree(staging.path);
    }
  }
}

bool Installation::restoreBackup(const fs::path& directory) const {
  std::error_code error;
  std::vector<Staging> swaps;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == InstallJournal::targetName) {
      return false;
    }
    try {
      if (auto staging = readStaging(it->path()); staging && staging->isSwap()) {
        swaps.push_back(std::move(*staging));
      }
    } catch (const std::exception&) {
      // Unreadable or unsafe: recover() reports it before the next installation.
    }
  }
  if (error) {
    return false;  // a folder that cannot be listed shows nothing to put back
  }
  const Staging* newest = newestBackup(swaps);
  if (!newest) {
    return false;
  }
  putBack(directory, *newest, system_);
  return true;
}

}  // namespace InstallerCore
