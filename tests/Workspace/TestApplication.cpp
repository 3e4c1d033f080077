// A tiny application for the workspace tests. It writes what it finds about itself to the file
// named by its own path plus ".report" (replaced whole, so a reader never sees half of it),
// then waits to be killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int, char** argv) {
  std::string report;
  report += "pid=" + std::to_string(::getpid()) + "\n";
  report += "argv0=" + std::string(argv[0]) + "\n";
  char cwd[4096] = {};
  report += "cwd=" + std::string(::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  report += "sid=" + std::to_string(::getsid(0)) + "\n";
  std::string fds;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      fds += std::to_string(fd) + " ";
    }
  }
  report += "fds=" + fds + "\n";
  for (int fd = 0; fd < 3; ++fd) {
    char target[4096] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    report += "fd" + std::to_string(fd) + "=" + std::string(target, length > 0 ? length : 0) + "\n";
  }
  const std::string file = std::string(argv[0]) + ".report";
  const std::string temporary = file + ".tmp";
  if (FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fputs(report.c_str(), out);
    std::fclose(out);
    std::rename(temporary.c_str(), file.c_str());
  }
  for (;;) {
    ::pause();
  }
}
