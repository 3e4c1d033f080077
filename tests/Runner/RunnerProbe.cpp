// A tool for the runner's tests. Commands run in order:
//   print N      writes N bytes (a repeating pattern) to standard output
//   stderr TEXT  writes TEXT to standard error
//   fds          writes the numbers of its open descriptors above 2, one per line
//   args ...     writes every following argument, each ended by a NUL byte
//   signal N     raises signal N
//   exit N       exits with status N
//   cwd          writes its working directory and a line feed
//   env NAME     writes the value of NAME (or "<unset>") and a line feed
//   session      writes whether it leads its own session ("leader" or "member") and a line feed
//   stdin        writes what its standard input holds
//   signals      writes the SigBlk and SigIgn lines of /proc/self/status (its blocked and
//                ignored signals)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void writeAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, bytes, size);
    if (written <= 0) {
      std::exit(100);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    std::string command = argv[index];
    const char* operand = index + 1 < argc ? argv[index + 1] : "0";
    if (command == "print") {
      std::size_t count = std::strtoull(operand, nullptr, 10);
      std::string chunk(65536, '\0');
      for (std::size_t offset = 0; offset < count; offset += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          chunk[i] = static_cast<char>((offset + i) % 251);
        }
        writeAll(STDOUT_FILENO, chunk.data(), std::min(chunk.size(), count - offset));
      }
      ++index;
    } else if (command == "stderr") {
      writeAll(STDERR_FILENO, operand, std::strlen(operand));
      ++index;
    } else if (command == "fds") {
      for (int fd = 3; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) {
          std::string line = std::to_string(fd) + "\n";
          writeAll(STDOUT_FILENO, line.data(), line.size());
        }
      }
    } else if (command == "args") {
      for (++index; index < argc; ++index) {
        writeAll(STDOUT_FILENO, argv[index], std::strlen(argv[index]) + 1);
      }
    } else if (command == "signal") {
      ::raise(std::atoi(operand));
      ++index;
    } else if (command == "cwd") {
      char buffer[4096] = {};
      std::string line = std::string(::getcwd(buffer, sizeof buffer) ? buffer : "?") + "\n";
      writeAll(STDOUT_FILENO, line.data(), line.size());
    } else if (command == "env") {
      const char* value = std::getenv(operand);
      std::string line = std::string(value ? value : "<unset>") + "\n";
      writeAll(STDOUT_FILENO, line.data(), line.size());
      ++index;
    } else if (command == "session") {
      std::string line = ::getsid(0) == ::getpid() ? "leader\n" : "member\n";
      writeAll(STDOUT_FILENO, line.data(), line.size());
    } else if (command == "stdin") {
      char buffer[4096];
      ssize_t count;
      while ((count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(count));
      }
    } else if (command == "signals") {
      int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
      char buffer[8192];
      const ssize_t count = status < 0 ? -1 : ::read(status, buffer, sizeof buffer - 1);
      if (count <= 0) {
        return 98;
      }
      buffer[count] = '\0';
      for (const char* key : {"SigBlk:", "SigIgn:"}) {
        if (const char* line = std::strstr(buffer, key)) {
          writeAll(STDOUT_FILENO, line, std::strcspn(line, "\n") + 1);
        }
      }
      ::close(status);
    } else if (command == "exit") {
      return std::atoi(operand);
    } else {
      return 99;
    }
  }
  return 0;
}
