// Not built on Linux: the macOS implementation of Architecture.hpp, in place of
// Architecture_linux.cpp.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

#include "Platform/Architecture.hpp"

namespace Platform {

std::string hardwareArchitecture() {
  // Asked of the hardware, not of this process: under Rosetta, uname and the compiler's own
  // macros name Intel, while this key stays 1 on Apple silicon.
  int arm64 = 0;
  std::size_t size = sizeof arm64;
  if (::sysctlbyname("hw.optional.arm64", &arm64, &size, nullptr, 0) == 0) {
    return arm64 == 1 ? "arm64" : "x86_64";
  }
  if (errno == ENOENT) {
    return "x86_64";  // Intel Macs do not have the key
  }
  throw std::system_error(errno, std::generic_category(), "sysctlbyname hw.optional.arm64");
}

}  // namespace Platform
