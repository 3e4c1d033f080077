/*
 * Builds the profile of the running host from the environment, the location of the running program
 * and a version file under the platform root. The root is found first, since the version, volumes
 * and anchors all hang off it; then the tools folder is chosen, the common layout filled in, and
 * the caches folder replaced by the user's own setting. The result is kept for the life of the
 * process, so later changes to the environment or the version file go unnoticed.
 */
#include "Platform/System.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"

namespace Platform {
namespace {

// ProductVersion of SystemVersion.plist, or nothing when the file or the key is missing.
std::optional<std::string> productVersion(const std::filesystem::path& plistFile) {
  std::string bytes;
  try {
    bytes = readFile(plistFile, PropertyList::defaultReadLimit);
  } catch (const std::filesystem::filesystem_error&) {
    return std::nullopt;
  }
  if (bytes.empty()) {
    return std::nullopt;
  }
  PropertyList list;
  try {
    list = PropertyList::parse(bytes);
  } catch (const PropertyListError&) {
    return std::nullopt;
  }
  const std::string* version = list.string("ProductVersion");
  if (!version) {
    return std::nullopt;
  }
  return *version;
}

// A relative XDG_CACHE_HOME is ignored like an unset one, so the result does not depend on the
// working directory.
std::filesystem::path cachesDirectory(const std::filesystem::path& home) {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
    std::filesystem::path path(xdg);
    if (path.is_absolute()) {
      return path;
    }
  }
  return home / ".cache";
}

System linuxProfile() {
  auto root = platformRoot();
  std::error_code error;
  // When the link cannot be read, an empty path is passed on, which skips the build tree test in
  // systemToolsDirectory.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto tools = systemToolsDirectory(
      {TALVO_BUILD_DIR, TALVO_TOOLS_DIR, TALVO_INSTALLED_TOOLS_DIR}, error ? "" : executable);
  // The default applies only when no version could be read; a malformed one passes through
  // unchanged.
  System system = profileAt(
      homeDirectory(), root, tools,
      normalizedSystemVersion(productVersion(root / "SystemVersion.plist").value_or("15.0.0")));
  if (::mkdir(system.applicationsDirectory.c_str(), 0755) != 0 && errno != EEXIST) {
    // Left to the installer's own checks, which report a missing folder properly.
  }
  system.cachesDirectory = cachesDirectory(system.home);
  return system;
}

bool isInside(const std::filesystem::path& file, const std::filesystem::path& directory) {
  std::error_code error;
  auto canonicalFile = std::filesystem::weakly_canonical(file, error);
  if (error) {
    return false;
  }
  auto canonicalDirectory = std::filesystem::weakly_canonical(directory, error);
  if (error || canonicalDirectory.empty()) {
    return false;
  }
  // Compared by whole path components after links are resolved: from /build, /build/bin/app gives
  // "bin/app" and is inside, while /build2/app gives "../build2/app" and is not.
  auto relative = canonicalFile.lexically_relative(canonicalDirectory);
  return !relative.empty() && *relative.begin() != "..";
}

bool holdsTools(const std::filesystem::path& directory) {
  for (const char* tool : {"hdiutil", "ditto", "spctl"}) {
    auto path = directory / tool;
    struct stat info {};
    // stat follows links, so a link to an executable regular file counts as a tool.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path systemToolsDirectory(const ToolPlaces& places,
                                           const std::filesystem::path& executable) {
  if (!executable.empty() && isInside(executable, places.buildTree)) {
    return places.buildTools;
  }
  if (!places.installedTools.empty() && holdsTools(places.installedTools)) {
    return places.installedTools;
  }
  return places.buildTools;
}

std::filesystem::path platformRoot() {
  if (const char* root = std::getenv("TALVO_PLATFORM_ROOT"); root && *root) {
    return root;
  }
  return homeDirectory() / ".local" / "share" / "talvo-platform";
}

std::string normalizedSystemVersion(const std::string& version) {
  int parts = 1;
  bool digitSeen = false;
  for (char c : version) {
    if (c == '.') {
      if (!digitSeen) {
        return version;
      }
      ++parts;
      digitSeen = false;
    } else if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else {
      return version;
    }
  }
  if (!digitSeen || parts > 3) {
    return version;
  }
  std::string normalized = version;
  for (; parts < 3; ++parts) {
    normalized += ".0";
  }
  return normalized;
}

System profileAt(const std::filesystem::path& home, const std::filesystem::path& platformRoot,
                 const std::filesystem::path& toolsDirectory, std::string osVersion) {
  System system;
  system.home = home;
  system.applicationsDirectory = home / "Applications";
  system.cachesDirectory = home / ".cache";
  // The empty last component makes the path end in a slash.
  system.volumesRoot = platformRoot / "Volumes" / "";
  system.codeSigningAnchors = platformRoot / "anchors.pem";
  system.hdiutil = toolsDirectory / "hdiutil";
  system.ditto = toolsDirectory / "ditto";
  system.spctl = toolsDirectory / "spctl";
  system.sh = "/bin/sh";
  system.kill = "/bin/kill";
  system.sleep = "/bin/sleep";
  system.logger = "/usr/bin/logger";
  system.osVersion = std::move(osVersion);
  return system;
}

const System& System::current() {
  // Initialised on first use, with concurrent callers waiting for it; if building the profile
  // throws, the next call tries again.
  static const System system = linuxProfile();
  return system;
}

}  // namespace Platform
