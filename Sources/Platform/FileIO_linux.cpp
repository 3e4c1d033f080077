// The parts of the file layer that are Linux's own: the flush, the exchange of two names, the file
// times and the hints to the page cache.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/FileIO.hpp"
#include "Platform/FileIOSystem.hpp"

namespace Platform {

namespace FileIOSystem {

int flushToStableStorage(int fd) noexcept {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int exchangeNames(const char* first, const char* second) noexcept {
  // ext4, xfs, btrfs and tmpfs exchange; others (some network and FUSE file systems, overlayfs
  // on older kernels) answer EINVAL, and a kernel before 3.15 ENOSYS.
  return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) noexcept {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

}  // namespace FileIOSystem

void startWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept {
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void adviseSequentialRead(int fd) noexcept {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

}  // namespace Platform
