#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace Platform {

// The room left on a volume for a process without privileges, as statvfs tells it.
struct VolumeSpace {
  // The bytes such a process may still write, held at the largest signed size; nothing when the
  // volume reports no block size.
  std::optional<std::int64_t> availableBytes;
  // Whether the volume counts its files and has none left for such a process.
  bool outOfFiles = false;
};

// The room left on the volume that holds `onVolume`. Throws std::filesystem::filesystem_error,
// "Cannot read file system attributes", carrying the errno.
VolumeSpace volumeSpace(const std::filesystem::path& onVolume);

}  // namespace Platform
