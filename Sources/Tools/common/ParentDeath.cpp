/*
 * Sets Linux's parent-death signal for the calling process; children it forks do not inherit it.
 */
#include "ParentDeath.hpp"

#if defined(__linux__)
#include <sys/prctl.h>

#include <csignal>
#endif

namespace ToolOptions {

void endWithParent() noexcept {
#if defined(__linux__)
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

}  // namespace ToolOptions
