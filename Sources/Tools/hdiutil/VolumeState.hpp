#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/FileDescriptor.hpp"
#include "Platform/PropertyList.hpp"

// The record of attached images, kept in <platform root>/hdiutil-state.plist, as the stand-in
// for the system's table of mounted volumes.
namespace DiskImage {

struct AttachedImage {
  std::string imagePath;   // canonical path of the image file
  std::string mountPoint;  // canonical path of its volume's directory
  std::string volumeName;
  long long device = 0;  // N of the entities' /dev/diskN names
};

// Holds the state file's lock (an advisory lock beside it) for its lifetime, so that tools
// running at the same time read and replace the record one after the other.
class VolumeState {
 public:
  VolumeState();
  const std::filesystem::path& volumesRoot() const noexcept { return volumesRoot_; }
  // Whether `mountPoint` is exactly <volumes root>/NAME, a folder directly under the volumes
  // root: NAME neither "." nor "..", no further component, no trailing slash.
  bool isVolumeFolder(const std::string& mountPoint) const;
  std::vector<AttachedImage>& images() noexcept { return images_; }
  // Drops records whose directory has gone (removed by hand); returns whether any was dropped.
  bool forgetVanished();
  // Replaces the state file with the current records.
  void save() const;
  // A device number no record uses.
  long long unusedDevice() const;

 private:
  std::filesystem::path root_, volumesRoot_, file_;
  Platform::FileDescriptor lock_;
  std::vector<AttachedImage> images_;
};

// The image's entities as the attach and information outputs list them: the whole image, then
// its one volume with its mount point.
Platform::PropertyList::Array systemEntities(const AttachedImage& image);

}  // namespace DiskImage
