/*
 * Ends and lists attachments, where a volume is an unpacked directory plus a record in
 * VolumeState. Detaching finds the record by mount point or device name, looks through /proc for
 * processes using the directory, deletes the tree, and only then drops the record and saves.
 * Listing prints the same records, and both verbs first save the state when forgetVanished reports
 * a change. Deletion also serves attach, which calls it to clear away a partly unpacked volume.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "DiskImage.hpp"
#include "VolumeState.hpp"

namespace DiskImage {
namespace {

namespace fs = std::filesystem;

// Compares text only, so mountPoint must have no trailing slash. The slash test keeps sibling
// volumes apart: for "/v/App", the path "/v/App 1/x" shares the prefix but has a space at index 6,
// so it is outside.
bool isInside(const std::string& path, const std::string& mountPoint) {
  return path == mountPoint ||
         (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
          path[mountPoint.size()] == '/');
}

// An unreadable link gives nullopt, which processUses counts as no use; a process may exit while
// it is being examined.
std::optional<std::string> linkTarget(const fs::path& link) {
  std::error_code error;
  auto target = fs::read_symlink(link, error);
  if (error) {
    return std::nullopt;
  }
  return target.string();
}

// Whether process `pid` works in, runs from, maps or holds open anything on the volume. What a
// process of another user keeps hidden cannot be seen and is not counted.
bool processUses(const fs::path& process, const std::string& mountPoint) {
  for (const char* link : {"cwd", "root", "exe"}) {
    if (auto target = linkTarget(process / link); target && isInside(*target, mountPoint)) {
      return true;
    }
  }
  std::error_code error;
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    if (auto target = linkTarget(it->path()); target && isInside(*target, mountPoint)) {
      return true;
    }
  }
  std::ifstream maps(process / "maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The fields before the path hold no slash, so the first one starts the path: "7f00-7f10 r-xp
    // 00000000 08:01 42 /v/App/lib.so" yields "/v/App/lib.so".
    auto slash = line.find('/');
    if (slash != std::string::npos && isInside(line.substr(slash), mountPoint)) {
      return true;
    }
  }
  return false;
}

bool inUse(const std::string& mountPoint) {
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    // Process folders have all-digit names; entries such as "meminfo" are passed over. The empty
    // test is needed because all_of is true for an empty range.
    if (name == self || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (processUses(it->path(), mountPoint)) {
      return true;
    }
  }
  return false;
}

std::vector<AttachedImage>::iterator find(std::vector<AttachedImage>& images,
                                          const std::string& target) {
  std::error_code error;
  // Resolves relative paths and links to compare with the recorded mount point. Device names are
  // matched against the raw target instead, so they need not exist as files.
  auto canonical = fs::weakly_canonical(fs::absolute(target), error).string();
  while (canonical.size() > 1 && canonical.back() == '/') {
    canonical.pop_back();
  }
  return std::find_if(images.begin(), images.end(), [&](const AttachedImage& image) {
    const auto disk = "/dev/disk" + std::to_string(image.device);
    return image.mountPoint == canonical || target == disk || target == disk + "s1";
  });
}

}  // namespace

void removeVolume(const fs::path& mountPoint) {
  struct stat info {};
  // lstat does not follow a link at the mount point, so the folder test below rejects it. A
  // missing folder counts as already removed.
  if (::lstat(mountPoint.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return;
    }
    throw Failure("cannot remove " + mountPoint.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw Failure(mountPoint.string() + " is not a volume folder");
  }
  ::chmod(mountPoint.c_str(), 0700);
  std::error_code error;
  // Deleting an entry needs write permission on its folder, so files keep their modes. Each folder
  // is changed before the iterator descends into it: 0555 becomes 0755.
  for (fs::recursive_directory_iterator it(mountPoint, error), end; !error && it != end;
       it.increment(error)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) == 0 && S_ISDIR(entry.st_mode)) {
      ::chmod(it->path().c_str(), (entry.st_mode & 07777) | S_IRWXU);
    }
  }
  // This call resets error, so a failed walk matters only if something then cannot be deleted.
  fs::remove_all(mountPoint, error);
  if (error) {
    throw Failure("cannot remove " + mountPoint.string() + ": " + error.message());
  }
}

void detach(const std::string& target, bool force) {
  VolumeState state;
  if (state.forgetVanished()) {
    state.save();
  }
  auto found = find(state.images(), target);
  if (found == state.images().end()) {
    throw Failure(target + ": No such file or directory");
  }
  // Only folders directly under the volumes root are ever removed, whatever the record says.
  if (!state.isVolumeFolder(found->mountPoint)) {
    throw Failure("the record of " + found->mountPoint + " is not a volume under " +
                  state.volumesRoot().string());
  }
  if (!force && inUse(found->mountPoint)) {
    throw Failure("couldn't unmount \"disk" + std::to_string(found->device) + "\" - Resource busy",
                  busyStatus);
  }
  // If removal throws, the record stays and detach can be tried again. The erase comes last
  // because it invalidates found.
  removeVolume(found->mountPoint);
  std::cout << "\"disk" << found->device << "\" ejected.\n";
  state.images().erase(found);
  state.save();
}

void info(bool plist) {
  VolumeState state;
  if (state.forgetVanished()) {
    state.save();
  }
  // With nothing attached, the property list still holds an empty array, while the text form
  // prints nothing.
  if (plist) {
    Platform::PropertyList::Array images;
    for (const auto& image : state.images()) {
      images.emplace_back(Platform::PropertyList::Dictionary{
          {"image-path", image.imagePath},
          {"image-type", "read-only disk image"},
          {"writeable", false},
          {"system-entities", systemEntities(image)},
      });
    }
    std::cout << Platform::PropertyList(
                     Platform::PropertyList::Dictionary{{"framework", "talvo-platform"},
                                                        {"images", std::move(images)}})
                     .xml();
    return;
  }
  for (const auto& image : state.images()) {
    std::cout << "================================================\n"
              << "image-path      : " << image.imagePath << "\n"
              << "/dev/disk" << image.device << "\tCD_partition_scheme\t\n"
              << "/dev/disk" << image.device << "s1\tApple_ISO\t" << image.mountPoint << "\n";
  }
}

}  // namespace DiskImage
