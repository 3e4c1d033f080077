#include "Platform/VolumeSpace.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "Platform/FileIO.hpp"

namespace Platform {

VolumeSpace volumeSpace(const std::filesystem::path& onVolume) {
  struct statvfs volume {};
  if (::statvfs(onVolume.c_str(), &volume) != 0) {
    throwFileError("Cannot read file system attributes", onVolume, errno);
  }
  VolumeSpace space;
  space.outOfFiles = volume.f_files > 0 && volume.f_favail == 0;
  const auto unit =
      static_cast<unsigned long long>(volume.f_frsize ? volume.f_frsize : volume.f_bsize);
  if (unit > 0) {
    constexpr auto largest =
        static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    const auto blocks = static_cast<unsigned long long>(volume.f_bavail);
    space.availableBytes = blocks > largest / unit ? std::numeric_limits<std::int64_t>::max()
                                                   : static_cast<std::int64_t>(blocks * unit);
  }
  return space;
}

}  // namespace Platform
