/*
 * Swaps one owned descriptor for another, treating any negative value as none.
 */
#include "Platform/FileDescriptor.hpp"

#include <unistd.h>

namespace Platform {

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

}  // namespace Platform
