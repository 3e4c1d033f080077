/*
 * Overflow-checked 64-bit arithmetic for disk space, where forApplications doubles first and
 * leaves the headroom to added().
 */
#include "InstallerCore/SpaceHeadroom.hpp"

#include "InstallerCore/Manifest.hpp"

namespace InstallerCore::SpaceHeadroom {

std::int64_t added(std::int64_t bytes, std::int64_t headroom) {
  std::int64_t total = 0;
  require(!__builtin_add_overflow(bytes, headroom, &total), "Not enough disk space");
  return total;
}

std::int64_t forApplications(std::int64_t installedBytes) {
  std::int64_t doubled = 0;
  // Checked apart from the sum: 2^62 bytes doubled already overflows, which added() could not
  // detect afterwards.
  require(!__builtin_mul_overflow(installedBytes, 2, &doubled), "Not enough disk space");
  return added(doubled, applications);
}

}  // namespace InstallerCore::SpaceHeadroom
