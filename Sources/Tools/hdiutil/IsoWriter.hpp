#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// A writer of ISO 9660 images with Rock Ridge (RRIP 1.12) entries: real names of any length,
// modes, times and symbolic links. Folders are nested as deep as they are, without the
// relocation that plain ISO 9660 asks for beyond eight levels; Rock Ridge readers (libarchive,
// the Linux kernel) follow such trees as they stand.
namespace DiskImage {

struct IsoNode {
  std::string name;                                // the real (Rock Ridge) name; empty for the root
  struct stat info {};                             // type, permission bits, size and times
  std::string linkTarget;                          // for links
  std::filesystem::path source;                    // for files: where the bytes are read from
  std::vector<std::unique_ptr<IsoNode>> children;  // for folders

  // Filled in while the image is laid out.
  IsoNode* parent = nullptr;
  std::string isoName;
  std::uint32_t serial = 0, extent = 0, directoryNumber = 0;
  std::uint64_t extentBytes = 0;
};

// Writes the image of `root`'s tree to `fd`, which must be empty. Throws DiskImage::Failure when
// an entry cannot be represented (a file of 4 GiB or more, a link target too long) or a file
// changes while it is read, std::system_error on a write failure.
void writeIsoImage(int fd, IsoNode& root, const std::string& volumeName);

}  // namespace DiskImage
