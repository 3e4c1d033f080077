// Settling what interrupted installations left in the Applications folder: an unfinished copy
// goes, the newest set-aside previous application comes back when the application is missing,
// and an application that did arrive is checked against its journal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "InstallerCore/Events.hpp"
#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstalledCopy.hpp"
#include "InstallerCore/InstalledVersion.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"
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

// Whether anything, a dangling link included, is at `path`.
bool entryExists(const fs::path& path) {
  return Platform::linkStatus(path).has_value();
}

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
  const auto status = Platform::linkStatus(entry);
  if (!status) {
    Platform::throwFileError("Cannot read file attributes", entry, ENOENT);
  }
  require(!status->isLink(), "Unsafe recovery directory");
  if (status->owner != Platform::currentUser()) {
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

// A copy that recovery may put back in place of a missing or damaged application: a set-aside
// previous.app, or the copy at a staged name whose version is not its journal's, which is the
// old application that an exchange took out of the target before it was renamed previous.app.
// A staged copy of the journal's own version is the new copy that never arrived: it was never the
// user's application.
struct Candidate {
  const Staging* staging;
  fs::path path;
  std::optional<std::string> version;
};

// Every candidate of the swaps, in their listing order. Throws "Unsafe recovery backup" when a
// backup is a link; a staged name holding a link or something unreadable offers nothing, and a
// copy that another account could have changed since is never put back to run.
std::vector<Candidate> candidates(const std::vector<Staging>& swaps) {
  std::vector<Candidate> found;
  for (const auto& staging : swaps) {
    if (listed(staging.path, InstallJournal::backupName)) {
      require(holdsBackup(staging), "Unsafe recovery backup");
      if (InstalledCopy::isOwnedSafely(staging.backup())) {
        found.push_back({&staging, staging.backup(), bundleVersion(staging.backup())});
      }
    }
    const auto staged = staging.path / InstallJournal::targetName;
    if (!listed(staging.path, InstallJournal::targetName)) {
      continue;
    }
    const auto status = Platform::linkStatus(staged);
    if (!status || !status->isDirectory()) {
      continue;
    }
    auto version = bundleVersion(staged);
    if (version && staging.journal && version != staging.journal->version() &&
        InstalledCopy::isOwnedSafely(staged)) {
      found.push_back({&staging, staged, std::move(version)});
    }
  }
  return found;
}

// The newest candidate that verifies as the application of its own version (the first listed
// among equals), or none. A candidate whose version cannot be read cannot be verified.
std::optional<Candidate> newestVerifying(const Installation& installation,
                                         std::vector<Candidate> found) {
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return InstalledVersion::compare(a.version, b.version) > 0;
  });
  for (auto& candidate : found) {
    if (!candidate.version) {
      continue;
    }
    try {
      installation.verifyApp(candidate.path, *candidate.version);
      return std::move(candidate);
    } catch (const InstallerError&) {
      // A damaged copy never comes back; an older one that verifies may.
    }
  }
  return std::nullopt;
}

// Puts the candidate in as the application; its staging directory then has nothing left to
// settle and goes. A damaged application at the target is exchanged out through the staged name,
// so that Talvo.app is never missing, and goes with the directory.
void putBack(const fs::path& directory, const Candidate& candidate,
             const Platform::System& system) {
  const auto target = directory / InstallJournal::targetName;
  const auto staged = candidate.staging->path / InstallJournal::targetName;
  if (!entryExists(target)) {
    Platform::rename(candidate.path, target);
  } else {
    if (candidate.path != staged) {
      Platform::removeTree(staged);  // the journal's own copy, which never arrived
      Platform::rename(candidate.path, staged);
    }
    if (!Platform::exchange(staged, target)) {
      Platform::removeTree(target);
      Platform::rename(staged, target);
    }
  }
  Platform::syncDirectory(directory);
  Platform::removeTree(candidate.staging->path);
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

  // The application is missing, or a copy of ours that no longer verifies: the newest copy that
  // verifies among those any swap took out of place comes back, whichever staging directory the
  // folder happens to list first.
  const Staging* restored = nullptr;
  if (!listed(directory, InstallJournal::targetName) || isDamagedOwnCopy(directory)) {
    if (auto chosen = newestVerifying(*this, candidates(swaps))) {
      putBack(directory, *chosen, system_);
      restored = chosen->staging;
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

bool Installation::restoreBackup(const fs::path& directory, bool overADamagedCopy) const {
  std::error_code error;
  std::vector<Staging> swaps;
  bool present = false;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == InstallJournal::targetName) {
      if (!overADamagedCopy) {
        return false;
      }
      present = true;
      continue;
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
  if (swaps.empty() || (present && !isDamagedOwnCopy(directory))) {
    return false;
  }
  const auto chosen = newestVerifying(*this, candidates(swaps));
  if (!chosen) {
    return false;
  }
  putBack(directory, *chosen, system_);
  return true;
}

bool Installation::isDamagedOwnCopy(const fs::path& directory) const {
  const auto target = directory / InstallJournal::targetName;
  const auto status = Platform::linkStatus(target);
  if (!status || !status->isDirectory()) {
    return false;
  }
  if (!InstalledCopy::isOwnedSafely(target)) {
    return false;  // only a copy that this user could have made is ever replaced
  }
  std::string version;
  try {
    const auto metadata = ApplicationMetadata::read(target);
    if (metadata.bundleID != config_.bundleID) {
      return false;  // another application: never ours to replace
    }
    version = metadata.version;
  } catch (const std::exception&) {
    return false;  // nothing shows that it is ours
  }
  try {
    verifyApp(target, version);
    return false;
  } catch (const InstallerError&) {
    return true;
  }
}

}  // namespace InstallerCore
