// The install transaction: prove the downloaded package again, copy its application into a
// private staging directory next to the target, verify the copy and swap it in, announcing
// every change that a crash could interrupt in the journal first.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstalledCopy.hpp"
#include "InstallerCore/InstalledVersion.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "InstallerCore/SpaceHeadroom.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Termination.hpp"
#include "Platform/TestSeam.hpp"
#include "Platform/UUID.hpp"
#include "Platform/VolumeSpace.hpp"

namespace InstallerCore {
namespace {

namespace fs = std::filesystem;

// The first bytes of the executable that are read: more than any universal header needs.
constexpr std::size_t executableHeaderSize = 4096;

// Tells a test's seam that `step` is done (the shipped seam does nothing).
void stepDone(std::string_view step) {
  Platform::Testing::transactionStep(step);
}

// Whether something is at `path`, links followed as the file manager's existence test does.
bool somethingAt(const fs::path& path) {
  return Platform::fileStatus(path, Platform::Links::follow).has_value();
}

// Whether anything, a dangling link included, is at `path`.
bool entryExists(const fs::path& path) {
  return Platform::linkStatus(path).has_value();
}

bool isSymbolicLink(const fs::path& path) {
  const auto status = Platform::linkStatus(path);
  if (!status) {
    Platform::throwFileError("Cannot read file attributes", path, ENOENT);
  }
  return status->isLink();
}

// The bytes of every regular file below `source`, links never followed, hidden files and
// package contents included.
std::int64_t measure(const fs::path& source) {
  std::error_code error;
  fs::recursive_directory_iterator entries(source, error);
  require(!error, "Cannot inspect application size");
  std::int64_t total = 0;
  for (const fs::recursive_directory_iterator end; entries != end;) {
    if (fs::is_regular_file(entries->symlink_status())) {
      const auto size = static_cast<std::int64_t>(entries->file_size());
      require(!__builtin_add_overflow(total, size, &total), "Not enough disk space");
    }
    entries.increment(error);
    if (error) {
      throw fs::filesystem_error("Cannot inspect application contents", source, error);
    }
  }
  return total;
}

void createStagingDirectory(const fs::path& staging) {
  Platform::createDirectory(staging, 0700);
  // Owner only, whatever the process's file-creation mask.
  Platform::setDirectoryMode(staging, 0700);
  Platform::syncDirectory(staging.parent_path());
}

// How far the swap has got, which is what a rollback must undo. The new copy starts at the staged
// name and the installed copy, if any, at the target.
enum class Swap {
  untouched,  // the target is as it was; the new copy still at the staged name
  exchanged,  // the new copy at the target, the old one at the staged name
  setAside,   // (the two renames) the old copy at previous.app, nothing at the target
  inPlace,    // the new copy at the target, the old one (if there was one) at previous.app
};

struct SwapPaths {
  fs::path target, staged, backup, staging;
};

// One step of the swap run backwards; returns where the folder then stands. A copy that failed
// never bears the name previous.app: the old copy goes back through the staged name, and the
// exchange puts it in place with no moment at which the target is missing.
Swap stepBack(Swap state, const SwapPaths& paths) {
  switch (state) {
    case Swap::inPlace:
      if (!entryExists(paths.backup)) {
        // A first installation: the copy that it moved in goes again.
        Platform::removeTree(paths.target);
        stepDone("rollback: copy removed");
        return Swap::untouched;
      }
      Platform::rename(paths.backup, paths.staged);
      stepDone("rollback: previous at the staged name");
      return Swap::exchanged;
    case Swap::exchanged:
      if (Platform::exchange(paths.staged, paths.target)) {
        stepDone("rollback: exchanged back");
      } else {
        Platform::removeTree(paths.target);
        stepDone("rollback: copy removed");
        Platform::rename(paths.staged, paths.target);
        stepDone("rollback: previous moved back");
      }
      return Swap::untouched;
    case Swap::setAside:
      Platform::rename(paths.backup, paths.target);
      stepDone("rollback: previous moved back");
      return Swap::untouched;
    case Swap::untouched:
      break;
  }
  return Swap::untouched;
}

// Whether the application in place is a folder that another account could change: it is theirs,
// never kept as a backup that a rollback or recovery would put back to run, and goes instead.
bool isForeignCopy(const fs::path& target) {
  const auto status = Platform::linkStatus(target);
  return status && status->isDirectory() && !InstalledCopy::isOwnedSafely(target);
}

// Undoes a transaction that failed after its copy began, so that the folder holds what it held
// before. A failure here replaces the first error and leaves the staging directory, with its
// journal, for the next start.
void rollBack(Swap state, const SwapPaths& paths) {
  {
    // The swap run backwards: a request to end the process waits until the folder holds the
    // application it held before.
    const Platform::TerminationDeferral restoring;
    while (state != Swap::untouched) {
      state = stepBack(state, paths);
    }
  }
  try {
    Platform::removeTree(paths.staging);
  } catch (const std::exception&) {
    // Best effort: a staging directory left behind is settled by the next start's recovery.
  }
}

// Whether the volume holding `directory` has run out of room for `bytes` more, or of files: the
// copy tool reports only its exit status, and a copy that filled the volume is the disk's
// failure, not the installation's.
bool isOutOfSpace(const fs::path& directory, std::int64_t bytes) {
  Platform::VolumeSpace space;
  try {
    space = Platform::volumeSpace(directory);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  return space.outOfFiles || (space.availableBytes && bytes > 0 && *space.availableBytes <= bytes);
}

}  // namespace

fs::path Installation::install(const fs::path& dmg, const Artifact& artifact,
                               const fs::path& directory,
                               const std::function<void(InstallerMessage)>& progress) const {
  const auto target = directory / InstallJournal::targetName;

  // Preflight: nothing is written.
  notRunning(directory);
  checkApplicationsFolder(directory, artifact.installedSizeBytes);
  if (somethingAt(target)) {
    const auto installed = ApplicationMetadata::read(target);
    require(installed.bundleID == config_.bundleID, "An unrelated application occupies Talvo.app");
    // A copy that another account could change is damaged, however new and well signed.
    if (!InstalledVersion::isOlder(installed.version, artifact.appVersion) &&
        InstalledCopy::isOwnedSafely(target)) {
      try {
        verifyApp(target, installed.version);
        return target;
      } catch (const InstallerError&) {
        // A damaged copy of ours, however new, is replaced; it is set aside as previous.app
        // below, so that a rollback still puts it back.
      }
    }
  }

  // Prove the package: the image is hashed again, as it may have changed since the download.
  auto report = [&progress](InstallerMessage message) {
    if (progress) {
      progress(message);
    }
  };
  report(InstallerMessage::verifying);
  require(hashFile(dmg) == artifact.sha512, "Package changed before installation");
  // The image stays attached exactly as long as this installation runs.
  const InstallerDiskImage::AttachedVolume image(InstallerDiskImage::attach(dmg, system_), system_);
  const auto source = image.path() / InstallJournal::targetName;
  require(!isSymbolicLink(source), "Unexpected application link");
  verifyApp(source, artifact.appVersion);
  const std::int64_t bundleSize = measure(source);
  checkSpace(directory, SpaceHeadroom::added(bundleSize, SpaceHeadroom::applications));
  const auto architectures = machOArchitectures(
      Platform::readFilePrefix(source / "Contents" / "MacOS" / "Talvo", executableHeaderSize));
  require(architectures.contains(artifact.arch), "Application architecture mismatch");

  // Stage. Nothing at the target changes before the first journal exists.
  const auto staging =
      directory / (std::string(InstallJournal::stagingPrefix) + Platform::randomUUID());
  const auto staged = staging / InstallJournal::targetName;
  const auto backup = staging / InstallJournal::backupName;
  createStagingDirectory(staging);
  stepDone("staging directory created");
  InstallJournal::write(staging, InstallJournal::copying, artifact.appVersion);
  stepDone("journal copying");
  report(InstallerMessage::installing);

  // Copy, check and swap; any failure from here on is rolled back.
  const SwapPaths paths{target, staged, backup, staging};
  Swap state = Swap::untouched;
  // Held from the exchange (or the first rename) until the journal says "installed", or, when
  // the swap fails, until its rollback is over (this lives until the error leaves).
  std::optional<Platform::TerminationDeferral> swapping;
  try {
    try {
      run(system_.ditto, {"--rsrc", "--extattr", "--acl", source.string(), staged.string()});
    } catch (...) {
      if (isOutOfSpace(directory, bundleSize)) {
        throw InstallerError("Not enough disk space");
      }
      throw;
    }
    stepDone("copied");
    verifyApp(staged, artifact.appVersion);
    stepDone("copy verified");
    notRunning(directory);  // the application may have been started during the copy
    stepDone("running checked");

    // --- The swap: announced first, then one exchange of the two names, so that Talvo.app
    // never goes missing. ---
    InstallJournal::write(staging, InstallJournal::replacing, artifact.appVersion);
    stepDone("journal replacing");
    swapping.emplace();
    if (!somethingAt(target)) {
      Platform::rename(staged, target);  // a first installation
      state = Swap::inPlace;
      stepDone("copy moved in");
    } else if (Platform::exchange(staged, target)) {
      state = Swap::exchanged;
      stepDone("exchanged");
      if (isForeignCopy(staged)) {
        Platform::removeTree(staged);
      } else {
        Platform::rename(staged, backup);
      }
      state = Swap::inPlace;
      stepDone("previous set aside");
    } else {
      // A file system that cannot exchange names: the two renames, the target missing between.
      if (isForeignCopy(target)) {
        Platform::removeTree(target);
      } else {
        Platform::rename(target, backup);
      }
      state = Swap::setAside;
      stepDone("previous set aside");
      Platform::rename(staged, target);
      state = Swap::inPlace;
      stepDone("copy moved in");
    }
    // Both folders' new names must be on disk before the journal says the swap is done.
    Platform::syncDirectory(directory);
    Platform::syncDirectory(staging);
    stepDone("folders flushed");
    InstallJournal::write(staging, InstallJournal::installed, artifact.appVersion);
    stepDone("journal installed");
    swapping.reset();
    // --- End of the swap. ---

    verifyApp(target, artifact.appVersion);
    stepDone("installation verified");
  } catch (...) {
    rollBack(state, paths);
    throw;
  }
  // The staging directory stays: its journal and any previous.app are settled by recovery.
  return target;
}

}  // namespace InstallerCore
