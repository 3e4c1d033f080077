// Settling what interrupted installations left in the Applications folder: an unfinished copy
// goes, a set-aside previous application comes back when the new one never arrived, and an
// application that did arrive is checked against its journal.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "InstallerCore/Events.hpp"
#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Installation.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"

namespace InstallerCore {
namespace {

namespace fs = std::filesystem;

// One staging directory to settle, with its journal (none when it never got one).
struct Interrupted {
  fs::path staging;
  std::optional<InstallJournal::Journal> journal;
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

}  // namespace

void Installation::recover(const fs::path& directory, bool launchConfirmed) const {
  // Every staging directory is read and checked before anything is changed.
  std::vector<Interrupted> unfinished, finished;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!InstallJournal::isStagingName(entry.path().filename().string())) {
      continue;
    }
    struct stat information {};
    if (::lstat(entry.path().c_str(), &information) != 0) {
      Platform::throwFileError("Cannot read file attributes", entry.path());
    }
    require(!S_ISLNK(information.st_mode), "Unsafe recovery directory");
    if (information.st_uid != ::geteuid()) {
      continue;  // another account's installation, in a shared folder: theirs to settle
    }
    Interrupted interrupted{entry.path(), readJournal(entry.path())};
    const bool installed =
        interrupted.journal && interrupted.journal->phase() == InstallJournal::installed;
    (installed ? finished : unfinished).push_back(std::move(interrupted));
  }

  // Interrupted swaps first: one of them may hold the copy the user had, which must be back in
  // place before an older finished installation's backup is considered.
  const auto target = directory / InstallJournal::targetName;
  for (const auto* group : {&unfinished, &finished}) {
    for (const auto& [staging, journal] : *group) {
      if (!launchConfirmed) {
        notRunning();
      }
      const std::string phase = journal ? journal->phase() : std::string(InstallJournal::copying);
      require(phase == InstallJournal::copying || phase == InstallJournal::replacing ||
                  phase == InstallJournal::installed,
              "Unknown installation phase");
      if (phase == InstallJournal::copying) {
        Platform::removeTree(staging);  // the target was never touched
        continue;
      }

      const bool applicationPresent = listed(directory, InstallJournal::targetName);
      const bool previousPresent = listed(staging, InstallJournal::backupName);
      if (applicationPresent) {
        const auto version = journal->version();
        require(version.has_value(), "Missing transaction version");
        if (auto current = bundleVersion(target); current && *current != *version) {
          // The application is another version than this journal installs: a later
          // installation superseded it, or it died before its swap began, leaving the older
          // copy in place. Either way the transaction is over.
          Platform::removeTree(staging);
          continue;
        }
        try {
          verifyApp(target, *version);
        } catch (const InstallerError&) {
          // A damaged copy: the next installation replaces it. Its staging directory stays
          // until then, and the others are settled meanwhile.
          continue;
        }
        if (launchConfirmed) {
          Platform::removeTree(staging);
        }
        continue;
      }

      bool restored = false;
      if (previousPresent) {
        const auto backup = staging / InstallJournal::backupName;
        const auto status = Platform::linkStatus(backup);
        if (!status) {
          Platform::throwFileError("Cannot read file attributes", backup, ENOENT);
        }
        require(!status->isLink(), "Unsafe recovery backup");
        if (::rename(backup.c_str(), target.c_str()) != 0) {
          Platform::throwFileError("Cannot restore previous application", target);
        }
        Platform::syncDirectory(directory);
        restored = true;
      }
      Platform::removeTree(staging);
      InstallerEvents::record(
          system_, restored ? "recovery_backup_restored" : "recovery_missing_app_cleared");
    }
  }
}

}  // namespace InstallerCore
