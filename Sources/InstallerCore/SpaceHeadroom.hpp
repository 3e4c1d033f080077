#pragma once

#include <cstdint>

// The room an installation asks for beyond the bytes it writes, and the arithmetic on it. Sizes
// come from the feed and the file system; a sum that leaves the signed 64-bit range names more
// than any volume holds, so it fails as too little space rather than wrapping around.
namespace InstallerCore::SpaceHeadroom {

// Beside the application on the Applications folder's volume: the staged copy next to the
// installed one, and what the system needs to go on working.
inline constexpr std::int64_t applications = 536'870'912;  // 512 MiB
// Beside the image on the private cache's volume.
inline constexpr std::int64_t cache = 134'217'728;  // 128 MiB

// `bytes` plus `headroom`. Throws InstallerError("Not enough disk space") on overflow.
std::int64_t added(std::int64_t bytes, std::int64_t headroom);

// Twice `bytes` (the installed copy and the staged one) plus the Applications headroom. Throws
// InstallerError("Not enough disk space") on overflow.
std::int64_t forApplications(std::int64_t installedBytes);

}  // namespace InstallerCore::SpaceHeadroom
