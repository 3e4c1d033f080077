#include "InstallerCore/InstalledCopy.hpp"

#include <exception>

#include "Platform/TrustedProgram.hpp"

namespace InstallerCore::InstalledCopy {

bool isOwnedSafely(const std::filesystem::path& bundle) {
  try {
    return !Platform::bundleOpenToOthers(bundle).has_value();
  } catch (const std::exception&) {
    return false;  // what cannot be looked through cannot be vouched for
  }
}

bool isOpenToOthers(const std::filesystem::path& directory) {
  try {
    return Platform::othersMayReplaceEntries(directory);
  } catch (const std::exception&) {
    return false;  // a folder that cannot be looked at fails the writability check instead
  }
}

}  // namespace InstallerCore::InstalledCopy
