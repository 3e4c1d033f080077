// Any bytes as a disk image given to the disk-image tool's attach, which unpacks it into a
// volume under a volumes root of this process's own. Attach may only refuse the image, leaving
// nothing behind, or make one read-only volume directly under the volumes root that holds
// nothing but folders, files and links, none of whose links leads out of the volume, no
// set-user-ID, set-group-ID or sticky bit, no more file data than the image's size, and no more
// entries, levels or path bytes than the tool's limits allow; and it records that volume, and
// nothing else, as attached.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "DiskImage.hpp"
#include "ImageTree.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/PropertyList.hpp"

namespace {

namespace fs = std::filesystem;

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "disk-image attach broke its promise: %s\n", what);
    std::abort();
  }
}

struct Scratch {
  fs::path folder, root, volumes, image, state;
  Platform::FileDescriptor workingDirectory;
};

Scratch& scratch() {
  static Scratch current;
  return current;
}

void removeScratch() {
  std::error_code error;
  if (!scratch().volumes.empty()) {
    for (const auto& entry : fs::directory_iterator(scratch().volumes, error)) {
      DiskImage::removeVolume(entry.path());
    }
  }
  fs::remove_all(scratch().folder, error);
}

// Whether `target`, read from a link in `folder` (both relative to the volume), stays inside the
// volume when resolved by name alone. Links inside the path are judged on their own.
bool staysInside(const fs::path& folder, const std::string& target) {
  if (target.empty() || target.front() == '/') {
    return false;
  }
  long depth = 0;
  for (const auto& part : folder) {
    depth += part == "." || part.empty() ? 0 : 1;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) {
        return false;
      }
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Checks the volume unpacked at `mountPoint` from an image of `imageSize` bytes.
void checkVolume(const fs::path& mountPoint, std::uint64_t imageSize) {
  struct stat root {};
  promise(::lstat(mountPoint.c_str(), &root) == 0 && S_ISDIR(root.st_mode),
          "a folder as the volume");
  promise((root.st_mode & 0222) == 0, "a read-only volume folder");
  std::uint64_t data = 0;
  std::size_t entries = 0;
  std::set<std::pair<dev_t, ino_t>> counted;
  for (auto it = fs::recursive_directory_iterator(mountPoint);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    promise(::lstat(it->path().c_str(), &info) == 0, "entries that can be looked at");
    const auto relative = it->path().lexically_relative(mountPoint);
    promise(++entries <= DiskImage::ImageLimits::entries, "no more entries than the limit");
    promise(static_cast<std::size_t>(it.depth()) < DiskImage::ImageLimits::levels,
            "no more levels than the limit");
    promise(relative.string().size() <= DiskImage::ImageLimits::pathBytes,
            "no path longer than the limit");
    if (S_ISLNK(info.st_mode)) {
      promise(staysInside(relative.parent_path(), fs::read_symlink(it->path()).string()),
              "links that stay inside the volume");
      continue;
    }
    promise(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode), "only folders, files and links");
    promise((info.st_mode & 07000) == 0, "no set-user-ID, set-group-ID or sticky bit");
    promise((info.st_mode & 0222) == 0, "read-only entries");
    if (S_ISREG(info.st_mode) && counted.emplace(info.st_dev, info.st_ino).second) {
      data += static_cast<std::uint64_t>(info.st_size);
    }
  }
  promise(data <= imageSize, "no more file data than the image holds");
}

// The mount points that the state file records.
std::set<fs::path> recordedVolumes() {
  std::set<fs::path> found;
  std::error_code error;
  if (!fs::exists(scratch().state, error)) {
    return found;
  }
  auto state = Platform::PropertyList::read(scratch().state);
  if (const auto* images = state.array("images")) {
    for (const auto& image : *images) {
      if (const auto* mountPoint = image.string("mount-point")) {
        found.insert(*mountPoint);
      }
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs when there is one: every input is written, unpacked and removed again.
  const char* base = fs::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/talvo-fuzz-image-XXXXXX";
  promise(::mkdtemp(pattern.data()) != nullptr, "a scratch folder (mkdtemp)");
  auto& current = scratch();
  current.folder = pattern;
  current.root = current.folder / "platform";
  fs::create_directories(current.root / "Volumes");
  current.volumes = fs::canonical(current.root / "Volumes");
  current.image = current.folder / "image.dmg";
  current.state = current.root / "hdiutil-state.plist";
  ::setenv("TALVO_PLATFORM_ROOT", current.root.c_str(), 1);
  current.workingDirectory.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  promise(static_cast<bool>(current.workingDirectory), "the working directory");
  // Attach prints its property list; the fuzzer's own reports go to standard error.
  promise(std::freopen("/dev/null", "w", stdout) != nullptr, "standard output to /dev/null");
  std::atexit(removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& current = scratch();
  {
    Platform::FileDescriptor image(
        ::open(current.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    promise(image && ::write(image.get(), data, size) == static_cast<ssize_t>(size),
            "the image written (scratch folder)");
  }

  bool attached = false;
  try {
    DiskImage::attach(current.image, true);
    attached = true;
  } catch (const DiskImage::Failure&) {
  } catch (const std::system_error&) {
    // The file system's refusal of an entry, as the tool reports any other failure.
  }
  // Attach leaves its working directory for "/"; the fuzzer's relative paths need its own.
  promise(::fchdir(current.workingDirectory.get()) == 0, "back in the working directory");

  std::vector<fs::path> volumes;
  for (const auto& entry : fs::directory_iterator(current.volumes)) {
    volumes.push_back(entry.path());
  }
  const auto recorded = recordedVolumes();
  for (const auto& entry : fs::directory_iterator(current.root)) {
    const auto name = entry.path().filename();
    promise(name == "Volumes" || name == "hdiutil-state.plist" || name == "hdiutil-state.lock",
            "nothing written beside the volumes but the record and its lock");
  }
  if (!attached) {
    promise(volumes.empty(), "nothing left of a refused image");
    promise(recorded.empty(), "no record of a refused image");
    return 0;
  }
  promise(volumes.size() == 1, "one volume directly under the volumes root");
  promise(recorded == std::set<fs::path>{volumes.front()}, "that volume recorded, nothing else");
  checkVolume(volumes.front(), size);

  DiskImage::removeVolume(volumes.front());
  fs::remove(current.state);
  return 0;
}
