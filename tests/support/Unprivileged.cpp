/*
 * Forks, gives up root in the child, and passes the callback's result back as the exit status.
 */
#include "support/Unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TalvoTest {

int runUnprivileged(const std::function<int()>& action) {
  pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    // Groups change first, since setuid gives up the right to change them.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(125);
    }
    int status = 126;
    try {
      status = action();
    } catch (...) {
      status = 127;
    }
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  // Only the low eight bits survive: 256 from the action reads as 0.
  return WEXITSTATUS(status);
}

}  // namespace TalvoTest
