#include "TalvoInstaller/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"

namespace TalvoInstaller::InstanceLock {

Platform::FileDescriptor acquire(const std::filesystem::path& cache) {
  const auto file = cache / "installer.lock";
  std::optional<Platform::FileStatus> found;
  try {
    found = Platform::linkStatus(file);
  } catch (const std::exception&) {
    // The open below meets the same problem and reports it.
  }
  // A failure to remove is left to the open, which then names the cause.
  if (found && found->isDirectory()) {
    ::rmdir(file.c_str());
  } else if (found && found->isLink()) {
    ::unlink(file.c_str());
  }

  Platform::FileDescriptor lock;
  try {
    lock = Platform::openNoFollow(file, O_RDWR | O_CREAT, 0600);
  } catch (const std::exception& error) {
    throw Unavailable(error.what());
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    throw HeldElsewhere();
  }
  return lock;
}

bool heldElsewhere(const std::filesystem::path& cache) {
  const Platform::FileDescriptor lock(
      ::open((cache / "installer.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Taken here for a moment when it is free, and let go with the descriptor.
  return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace TalvoInstaller::InstanceLock
