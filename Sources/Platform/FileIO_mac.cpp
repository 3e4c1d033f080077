// The parts of the file layer that are macOS's own. Not built on Linux: kept here so that a
// macOS build of the platform layer has them in place of FileIO_linux.cpp.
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
  // fsync leaves the data in the drive's cache; F_FULLFSYNC asks the drive to write it out.
  // File systems that cannot do that (some network and FAT volumes) refuse it: fsync then does
  // what can be done.
  if (::fcntl(fd, F_FULLFSYNC) == 0) {
    return 0;
  }
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) {
    return -1;
  }
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

int exchangeNames(const char* first, const char* second) noexcept {
  // APFS and HFS+ swap; a volume that cannot (FAT, SMB, some network shares) answers ENOTSUP.
  return ::renamex_np(first, second, RENAME_SWAP);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& info) noexcept {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtimespec.tv_sec) +
          std::chrono::nanoseconds(info.st_mtimespec.tv_nsec)));
}

}  // namespace FileIOSystem

void startWriteBack(int, std::int64_t, std::int64_t) noexcept {
  // macOS has no request to start the write-back of a range without waiting for it; the final
  // flush does all of it.
}

void adviseSequentialRead(int fd) noexcept {
  ::fcntl(fd, F_RDAHEAD, 1);
}

}  // namespace Platform
