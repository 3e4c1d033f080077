#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Platform/PropertyList.hpp"
#include "Platform/System.hpp"

// Disk images through the system's disk image tool: attaching the downloaded image for the
// install transaction, and ejecting the installer's own image once the installer has quit.
namespace InstallerCore::InstallerDiskImage {

// Attaches `image` read-only and hidden, and returns the first mount point that the tool
// reports. Throws the runner's error when the tool fails, Platform::PropertyListError when its
// output is not a property list, and InstallerError("Cannot mount application package") when
// the output names no mount point; in each of these cases nothing is left to detach.
std::string attach(const std::filesystem::path& image,
                   const Platform::System& system = Platform::System::current());

// Detaches a volume that attach() mounted. Best effort: a failure is written to the system log
// ("Installer: unable to detach image: %@") and swallowed.
void detach(const std::string& mountPoint,
            const Platform::System& system = Platform::System::current()) noexcept;

// A volume that attach() mounted, detached exactly once when this object goes, however the work
// on it ends (return, error or cancellation).
class AttachedVolume {
 public:
  AttachedVolume(std::string mountPoint, const Platform::System& system)
      : mountPoint_(std::move(mountPoint)), system_(system) {}
  ~AttachedVolume() { detach(mountPoint_, system_); }
  AttachedVolume(const AttachedVolume&) = delete;
  AttachedVolume& operator=(const AttachedVolume&) = delete;

  std::filesystem::path path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  const Platform::System& system_;
};

// Detaches what is still attached from images inside `cache` (the installer's own private
// cache): the volumes of installations killed before they detached. Images elsewhere (the
// installer's own, the user's) and mount points outside the system's volumes folder are left
// alone. Best effort: a failure is written to the system log ("Installer: unable to detach
// image: %@") and swallowed.
void detachLeftovers(const std::filesystem::path& cache,
                     const Platform::System& system = Platform::System::current()) noexcept;

// The mount point of the attached image that holds `bundle`, found in the tool's information
// output ("images" / "system-entities" / "mount-point"); none when the bundle is not below the
// system's volumes folder or no attached volume holds it.
std::optional<std::string> containingMount(
    const Platform::PropertyList& information, const std::filesystem::path& bundle,
    const Platform::System& system = Platform::System::current());

// The shell script that waits for a process to end and then detaches a volume; the process
// and the volume reach it only as positional parameters ($1, $2), never in its text.
std::string ejectionScript(const Platform::System& system = Platform::System::current());

// When the installer runs from an attached image, leaves the ejection script running so that
// the image is detached once this process has exited. Never fails to the caller: problems are
// written to the system log ("Installer disk image ejection deferred: %@").
void scheduleEjection(const std::filesystem::path& bundle,
                      const Platform::System& system = Platform::System::current()) noexcept;

}  // namespace InstallerCore::InstallerDiskImage
