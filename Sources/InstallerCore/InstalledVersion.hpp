#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the version of an installed copy is compared. A copy may carry a version that
// compareVersion() refuses (a pre-release such as 2.0.0-beta.1, or an Info.plist edited by hand);
// such a copy must not stop every later installation, so it counts as older than any release.
namespace InstallerCore::InstalledVersion {

// Whether an installed copy of version `installed` is older than the release `release`: a
// version that does not parse always is. Throws InstallerError("Invalid version") when
// `release` does not parse.
bool isOlder(std::string_view installed, std::string_view release);

// -1, 0 or 1 comparing the versions of two copies we installed once (none: unreadable). An
// absent or unparsable version is older than any that parses; two of them are equal.
int compare(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace InstallerCore::InstalledVersion
