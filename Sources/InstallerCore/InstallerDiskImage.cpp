// Attaching the downloaded image for the install transaction, and detaching it again.
#include "InstallerCore/InstallerDiskImage.hpp"

#include <exception>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/SystemLog.hpp"

namespace InstallerCore::InstallerDiskImage {

std::string attach(const std::filesystem::path& image, const Platform::System& system) {
  const auto output =
      run(system.hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  // The first entity with a mount point is the volume (the others are the partitions).
  const auto mountPoints =
      Platform::DiskImageInfo::mountPoints(Platform::PropertyList::parse(output));
  require(mountPoints && !mountPoints->empty(), "Cannot mount application package");
  return mountPoints->front();
}

void detach(const std::string& mountPoint, const Platform::System& system) noexcept {
  // Best effort: a volume left attached costs nothing but a mount, and the installation's own
  // result matters more than its tidying.
  try {
    run(system.hdiutil, {"detach", mountPoint});
  } catch (const std::exception& error) {
    Platform::systemLog("Installer: unable to detach image: %@", error.what());
  } catch (...) {
    Platform::systemLog("Installer: unable to detach image: %@", "unknown error");
  }
}

}  // namespace InstallerCore::InstallerDiskImage
