// The parts of the process information that POSIX gives alike on every system.
#include <unistd.h>

#include "Platform/ProcessInfo.hpp"

namespace Platform {

std::uint32_t currentUser() noexcept {
  return static_cast<std::uint32_t>(::geteuid());
}

std::int64_t processIdentifier() noexcept {
  return static_cast<std::int64_t>(::getpid());
}

}  // namespace Platform
