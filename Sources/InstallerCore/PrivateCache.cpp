#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

constexpr mode_t privateMode = 0700;

// mkdir -p where every directory created here is 0700. An existing directory (or a link to
// one: the link itself is refused by the caller) is accepted as it is; anything else fails.
void createDirectories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), privateMode) == 0) {
      continue;
    }
    int error = errno;
    struct stat status {};
    if (error == EEXIST && ::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      continue;
    }
    Platform::throwFileError("Cannot create directory", partial, error);
  }
}

}  // namespace

std::filesystem::path privateCache() {
  return privateCache(Platform::System::current());
}

std::filesystem::path privateCache(const Platform::System& system) {
  const auto location = system.cachesDirectory / BuildConfig::installerIdentifier();
  createDirectories(location);

  struct stat status {};
  if (::lstat(location.c_str(), &status) != 0) {
    Platform::throwFileError("Cannot read cache directory attributes", location);
  }
  require(!S_ISLNK(status.st_mode), "Unsafe cache directory");

  // Narrow the permissions through a descriptor opened without following links, so that a
  // link swapped in after the check above cannot redirect the change.
  Platform::FileDescriptor directory(
      ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The owner may have taken its own read permission away (0300, 0000): a path-only descriptor
  // needs none, and the change then goes through that descriptor's name.
  const bool pathOnly = !directory && errno == EACCES;
  if (pathOnly) {
    directory.reset(::open(location.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!directory) {
    require(errno != ELOOP, "Unsafe cache directory");
    Platform::throwFileError("Cannot open cache directory", location);
  }
  const int changed =
      pathOnly ? ::chmod(("/proc/self/fd/" + std::to_string(directory.get())).c_str(), privateMode)
               : ::fchmod(directory.get(), privateMode);
  if (changed != 0) {
    Platform::throwFileError("Cannot set cache directory permissions", location);
  }
  return location;
}

}  // namespace InstallerCore
