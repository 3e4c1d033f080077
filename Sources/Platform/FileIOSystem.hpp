#pragma once

#include <sys/stat.h>

#include <chrono>

// The calls of the file layer that differ between systems, for FileIO.cpp alone: one file per
// system implements them (FileIO_linux.cpp here; FileIO_mac.cpp for macOS).
namespace Platform::FileIOSystem {

// Puts what was written to the open file (or directory) on stable storage, so that it survives
// a power cut once this returns: 0, or -1 with errno set. On Linux fsync does that; on macOS
// fsync only hands the data to the drive, whose own cache may lose it, so it takes
// fcntl(F_FULLFSYNC) (and fsync only where the file system does not support that).
int flushToStableStorage(int fd) noexcept;

// Exchanges the names `first` and `second` atomically: 0, or -1 with errno set (EINVAL, ENOSYS,
// ENOTSUP or EOPNOTSUPP where the file system or the kernel cannot do it).
int exchangeNames(const char* first, const char* second) noexcept;

// The last change of the file's content, from its status.
std::chrono::system_clock::time_point modificationTime(const struct stat& info) noexcept;

}  // namespace Platform::FileIOSystem
