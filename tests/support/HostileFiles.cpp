#include "support/HostileFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace TalvoTest {
namespace {

void fail(const std::string& what, const std::filesystem::path& at) {
  throw std::system_error(errno, std::generic_category(), what + " " + at.string());
}

void plantFifo(const std::filesystem::path& at) {
  if (::mkfifo(at.c_str(), 0644) != 0) {
    fail("cannot make a FIFO at", at);
  }
}

void plantLinkToZero(const std::filesystem::path& at) {
  std::filesystem::create_symlink("/dev/zero", at);
}

void plantSparseFile(const std::filesystem::path& at) {
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail("cannot create", at);
  }
  const int result = ::ftruncate(fd, off_t{1} << 30);
  ::close(fd);
  if (result != 0) {
    fail("cannot make a sparse file of", at);
  }
}

void plantDirectory(const std::filesystem::path& at) {
  std::filesystem::create_directory(at);
}

}  // namespace

const std::vector<HostileFile>& hostileFiles() {
  static const std::vector<HostileFile> files = {
      {"a FIFO", plantFifo, std::errc::invalid_argument},
      {"a link to /dev/zero", plantLinkToZero, std::errc::invalid_argument},
      {"a sparse file of 1 GiB", plantSparseFile, std::errc::file_too_large},
      {"a directory", plantDirectory, std::errc::is_a_directory},
  };
  return files;
}

}  // namespace TalvoTest
