/*
 * Plants file system objects that are awkward to read, each listed with the error expected for it,
 * and starts programs from an open descriptor, if wanted as another user. The table is built on
 * first use and shared by reference from then on. startProgram learns through a close-on-exec pipe
 * how the start went: end of file means the exec worked, an errno value means it did not.
 */
#include "support/HostileFiles.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

extern char** environ;

namespace TalvoTest {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& at) {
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
  // Raises the size to 1073741824 bytes without writing any data.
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

pid_t startProgram(int program, const std::vector<std::string>& argv, std::optional<uid_t> user) {
  std::vector<char*> arguments;
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    fail("cannot make a pipe to start", argv.front());
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    // The groups go before the user: after setuid to an ordinary user the process could no longer
    // change them.
    if (!user || (::setgroups(0, nullptr) == 0 && ::setgid(*user) == 0 && ::setuid(*user) == 0)) {
      ::fexecve(program, arguments.data(), environ);
    }
    const int error = errno;
    [[maybe_unused]] ssize_t written = ::write(ends[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(ends[1]);
  int error = 0;
  ssize_t count;
  // The parent has closed its own write end by now; with that still open, this read would never
  // see end of file after a good start.
  while ((count = ::read(ends[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(ends[0]);
  if (pid < 0 || count != 0) {
    // A child that could not exec has no other owner, so it is reaped here before the throw.
    if (pid > 0) {
      ::waitpid(pid, nullptr, 0);
    }
    errno = pid < 0 ? errno : error;
    fail("cannot start", argv.front());
  }
  return pid;
}

}  // namespace TalvoTest
