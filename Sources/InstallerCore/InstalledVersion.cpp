/*
 * Ranks a version that compareVersion() rejects below those it accepts, by testing an installed
 * copy's version before comparing it.
 */
#include "InstallerCore/InstalledVersion.hpp"

#include "InstallerCore/Manifest.hpp"

namespace InstallerCore::InstalledVersion {
namespace {

bool parses(std::string_view version) {
  try {
    // The result is dropped; only whether InstallerError is thrown matters.
    compareVersion(version, version);
    return true;
  } catch (const InstallerError&) {
    return false;
  }
}

}  // namespace

bool isOlder(std::string_view installed, std::string_view release) {
  if (!parses(installed)) {
    compareVersion(release, release);  // a release must still be a version
    return true;
  }
  return compareVersion(installed, release) < 0;
}

int compare(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const bool left = a && parses(*a);
  const bool right = b && parses(*b);
  if (!left || !right) {
    // Equal flags here mean that neither version parsed.
    return left == right ? 0 : (left ? 1 : -1);
  }
  return compareVersion(*a, *b);
}

}  // namespace InstallerCore::InstalledVersion
