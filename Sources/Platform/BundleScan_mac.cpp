// The parts of the bundle scan that are macOS's own. Not built on Linux: kept here so that a
// macOS build of the platform layer has them in place of BundleScan_linux.cpp.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform/BundleScanSystem.hpp"
#include "Platform/FileDescriptor.hpp"

namespace Platform::BundleScanSystem {

ssize_t listAttributesAt(int parent, const std::string& name, char* buffer,
                         std::size_t size) noexcept {
  // O_SYMLINK opens a link itself, O_NONBLOCK keeps a FIFO from holding the open.
  FileDescriptor file(
      ::openat(parent, name.c_str(), O_RDONLY | O_SYMLINK | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    return -1;
  }
  ssize_t listed = ::flistxattr(file.get(), buffer, size, XATTR_NOFOLLOW);
  int error = errno;
  file.reset();
  errno = error;  // the close must not hide why the listing failed
  return listed;
}

ssize_t listAttributesOf(int fd, char* buffer, std::size_t size) noexcept {
  return ::flistxattr(fd, buffer, size, 0);
}

// What the system's strict signature check calls detritus: a resource fork or Finder information
// is data beside the sealed content.
bool isRefusedAttribute(std::string_view name) noexcept {
  return name == XATTR_RESOURCEFORK_NAME || name == XATTR_FINDERINFO_NAME;
}

}  // namespace Platform::BundleScanSystem
