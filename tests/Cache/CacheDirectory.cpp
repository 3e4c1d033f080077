/*
 * Builds the directories and entries that the cache tests work on, and reads back their state.
 * Entries are made first and aged afterwards, because writing to a file or filling a directory
 * renews its modification time. Times and existence are taken from the entry itself, so a link is
 * never judged by its target.
 */
#include "CacheDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace TalvoTest {

namespace fs = std::filesystem;

// Sets the mode explicitly, since the one create_directory gives depends on the umask.
CacheDirectory::CacheDirectory() {
  fs::create_directory(path);
  fs::permissions(path, fs::perms::owner_all);
  fs::create_directory(outside);
}

fs::path CacheDirectory::file(const std::string& name, std::int64_t size) const {
  auto location = path / name;
  int fd = ::open(location.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), location.string());
  }
  // For a size of 100, one byte is written and ftruncate extends the file with 99 zero bytes; size
  // 0 skips the write.
  bool written = (size == 0 || ::write(fd, "x", 1) == 1) && ::ftruncate(fd, size) == 0;
  ::close(fd);
  if (!written) {
    throw std::runtime_error("cannot write " + location.string());
  }
  return location;
}

fs::path CacheDirectory::link(const std::string& name, const fs::path& target) const {
  fs::create_symlink(target, path / name);
  return path / name;
}

fs::path CacheDirectory::directory(const std::string& name) const {
  fs::create_directory(path / name);
  return path / name;
}

void setAge(const fs::path& entry, std::chrono::seconds age) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A negative age gives a time in the future.
  auto then = std::chrono::duration_cast<std::chrono::seconds>(now - age).count();
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  if (::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + entry.string());
  }
}

// Fractions are allowed: 0.5 gives 43,200 seconds.
std::chrono::seconds days(double count) {
  return std::chrono::seconds(static_cast<long long>(count * 86'400));
}

long long modificationTime(const fs::path& entry) {
  struct stat status {};
  if (::lstat(entry.c_str(), &status) != 0) {
    // Marks an entry that cannot be examined.
    return -1;
  }
  return status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
}

bool standsAt(const fs::path& entry) {
  struct stat status {};
  return ::lstat(entry.c_str(), &status) == 0;
}

std::string imageName(char digit, std::size_t digits) {
  return std::string(digits, digit) + ".dmg";
}

std::string capturedLog(const std::function<void()>& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace TalvoTest
