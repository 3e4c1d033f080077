/*
 * Takes the machine name from uname and respells 64-bit ARM's to match the macOS implementation.
 */
#include <sys/utsname.h>

#include <cerrno>
#include <system_error>

#include "Platform/Architecture.hpp"

namespace Platform {

std::string hardwareArchitecture() {
  utsname name{};
  if (::uname(&name) != 0) {
    throw std::system_error(errno, std::generic_category(), "uname");
  }
  const std::string machine = name.machine;
  // The kernel's "aarch64" becomes "arm64"; any other name, such as "x86_64", passes through
  // unchanged.
  return machine == "aarch64" ? "arm64" : machine;
}

}  // namespace Platform
