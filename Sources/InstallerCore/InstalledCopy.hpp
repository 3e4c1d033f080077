#pragma once

#include <filesystem>

// Whether an installed copy of the application may be trusted at all, whatever its signature
// says: a copy that another account could change could change between its check and its launch.
// A copy counts only when its bundle and everything in it is owned by this user or by root and
// writable by no one but its owner. Only such a copy is opened, kept as it is, or set aside as a
// backup that recovery may put back; any other is a damaged copy, installed over and removed.
namespace InstallerCore::InstalledCopy {

// Whether only this user or root could change the copy at `bundle`; false also when it cannot be
// read through.
bool isOwnedSafely(const std::filesystem::path& bundle);

// Whether accounts other than its owner may rename or replace what the Applications folder
// `directory` holds (writable by others, not sticky): such a folder is installed into by no one
// and nothing in it is trusted.
bool isOpenToOthers(const std::filesystem::path& directory);

}  // namespace InstallerCore::InstalledCopy
