// Attaching the downloaded image for the install transaction, and detaching it again.
#include "InstallerCore/InstallerDiskImage.hpp"

#include <exception>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/SystemLog.hpp"

namespace InstallerCore::InstallerDiskImage {
namespace {

// The first "mount-point" string among the entities, in order; none when the output is not a
// dictionary holding "system-entities" as an array of dictionaries.
std::optional<std::string> firstMountPoint(const Platform::PropertyList& output) {
  const auto* entities = output.array("system-entities");
  if (!entities) {
    return std::nullopt;
  }
  for (const auto& entity : *entities) {
    if (!entity.dictionary()) {
      return std::nullopt;  // an array holding anything but dictionaries is not the one we read
    }
  }
  for (const auto& entity : *entities) {
    if (const std::string* mountPoint = entity.string("mount-point")) {
      return *mountPoint;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string attach(const std::filesystem::path& image, const Platform::System& system) {
  const auto output =
      run(system.hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  auto mountPoint = firstMountPoint(Platform::PropertyList::parse(output));
  require(mountPoint.has_value(), "Cannot mount application package");
  return *mountPoint;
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
