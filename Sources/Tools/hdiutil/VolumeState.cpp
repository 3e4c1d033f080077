/*
 * Keeps the list of attached images in a property list on disk. The constructor takes an exclusive
 * lock and loads the whole list; changes made through images() or forgetVanished() stay in memory
 * until save() writes the whole list back. The lock lasts as long as the object, so reading,
 * changing and saving must happen within the life of one VolumeState.
 */
#include "VolumeState.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "DiskImage.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/System.hpp"

namespace DiskImage {
namespace {

namespace fs = std::filesystem;

const char* const stateFileName = "hdiutil-state.plist";

}  // namespace

VolumeState::VolumeState() {
  root_ = Platform::platformRoot();
  fs::create_directories(root_);
  auto volumes = Platform::System::current().volumesRoot;
  fs::create_directories(volumes);
  // canonical() fails on a missing path, so the folder is created first. isVolumeFolder() compares
  // text against this resolved form.
  volumesRoot_ = fs::canonical(volumes);
  file_ = root_ / stateFileName;

  // The lock has a file of its own because save() replaces the state file: a lock on the replaced
  // file would not hold back a process that opens the new one.
  lock_.reset(::open((root_ / "hdiutil-state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_) {
    throw std::system_error(errno, std::generic_category(), "cannot open the state lock");
  }
  // Waits until the holder lets go, and starts again when a signal interrupts the wait. A second
  // VolumeState in the same process would wait here for the first.
  while (::flock(lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot lock the state");
    }
  }

  struct stat info {};
  if (::lstat(file_.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      return;  // nothing attached yet
    }
    throw std::system_error(errno, std::generic_category(), "cannot read " + file_.string());
  }
  // The record is only ever replaced by a rename of ours: a link at its name is not it.
  auto state = Platform::PropertyList::read(file_, Platform::PropertyList::defaultReadLimit,
                                            Platform::Links::refuse);
  const auto* images = state.array("images");
  if (!images) {
    throw Failure("the state file " + file_.string() + " is damaged");
  }
  for (const auto& entry : *images) {
    AttachedImage image;
    const auto* imagePath = entry.string("image-path");
    const auto* mountPoint = entry.string("mount-point");
    const auto* volumeName = entry.string("volume-name");
    const auto* device = entry.value("device");
    // One bad entry stops the whole load. If it were skipped, the next save() would drop its
    // record for good.
    if (!imagePath || !mountPoint || !volumeName || !device || !device->integer()) {
      throw Failure("the state file " + file_.string() + " is damaged");
    }
    images_.push_back({*imagePath, *mountPoint, *volumeName, *device->integer()});
  }
}

bool VolumeState::isVolumeFolder(const std::string& mountPoint) const {
  // Compared as text with the one normal form a volume has: "<root>/Volumes/.." or
  // "<root>/Volumes/a/.." would pass a comparison of parent paths, and name the platform root.
  const auto slash = mountPoint.rfind('/');
  if (slash == std::string::npos) {
    return false;
  }
  // With the root /r/Volumes, "/r/Volumes/App" gives "App" and matches. "/r/Volumes/App/" gives an
  // empty name, and "/r/Volumes/a/b" gives "b", whose rebuilt path differs.
  const std::string name = mountPoint.substr(slash + 1);
  return !name.empty() && name != "." && name != ".." &&
         mountPoint == (volumesRoot_ / name).string();
}

// Changes only the list in memory; the caller has to save() when this returns true. A link
// standing where the folder was counts as vanished, since lstat does not follow it.
bool VolumeState::forgetVanished() {
  auto vanished = [](const AttachedImage& image) {
    struct stat info {};
    return ::lstat(image.mountPoint.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
  };
  auto first = std::remove_if(images_.begin(), images_.end(), vanished);
  // Must be worked out before erase(), which invalidates `first`.
  bool dropped = first != images_.end();
  images_.erase(first, images_.end());
  return dropped;
}

void VolumeState::save() const {
  Platform::PropertyList::Array images;
  for (const auto& image : images_) {
    images.emplace_back(Platform::PropertyList::Dictionary{
        {"image-path", image.imagePath},
        {"mount-point", image.mountPoint},
        {"volume-name", image.volumeName},
        {"device", image.device},
    });
  }
  // An empty list is still written under "images", because the constructor takes a file without
  // that array as damaged.
  Platform::writeFileAtomically(
      file_, Platform::PropertyList(Platform::PropertyList::Dictionary{{"images", images}}).xml(),
      0600);
}

// One above the highest number on record, and at least 2: records 2 and 5 give 6, and the gap is
// not filled. The number stays free until a record with it is added.
long long VolumeState::unusedDevice() const {
  long long device = 2;
  for (const auto& image : images_) {
    device = std::max(device, image.device + 1);
  }
  return device;
}

// Device 4 gives /dev/disk4 for the whole image and /dev/disk4s1 for the volume; only the second
// carries the mount point.
Platform::PropertyList::Array systemEntities(const AttachedImage& image) {
  const std::string disk = "/dev/disk" + std::to_string(image.device);
  return {
      Platform::PropertyList::Dictionary{
          {"content-hint", "CD_partition_scheme"},
          {"dev-entry", disk},
          {"potentially-mountable", false},
      },
      Platform::PropertyList::Dictionary{
          {"content-hint", "Apple_ISO"},
          {"dev-entry", disk + "s1"},
          {"mount-point", image.mountPoint},
          {"potentially-mountable", true},
          {"volume-kind", "cd9660"},
          {"volume-name", image.volumeName},
      },
  };
}

}  // namespace DiskImage
