#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

// The disk-image tool's verbs. Images are ISO 9660 files with Rock Ridge names, modes, times and
// links; attaching one unpacks it, read-only, into a directory under the volumes root, which
// stands for the mounted volume until it is detached.
namespace DiskImage {

// A failure reported on standard error as "hdiutil: <verb> failed - <message>" with the given
// exit status.
class Failure : public std::runtime_error {
 public:
  Failure(const std::string& message, int status = 1)
      : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// hdiutil's exit status for a volume that is in use.
inline constexpr int busyStatus = 16;

// The most memory that attach allocates (the heap and every private writable mapping): with the
// tool's code and libraries, it stays below 256 MiB resident whatever the image holds. The tree's
// limits keep any image they accept far below it; this bounds what the image reader allocates
// before an entry reaches them (it reads a whole folder at once).
inline constexpr unsigned long long attachMemory = 160ULL << 20;
// What an attach reports when it needed more.
inline constexpr const char* attachMemoryExceeded =
    "the image is damaged: reading it takes more than 160 MiB of memory";

// Limits this process's allocations to attachMemory; nothing in builds with a sanitizer, whose
// shadow memory takes terabytes of address space.
void limitAttachMemory();

// Writes an image of `sourceFolder`'s contents named `volumeName` to `output`, replacing an
// existing file only when `overwrite`. The same folder gives the same bytes: entries are written
// in name order, and every time is the folder's own modification times, none later than
// `sourceDate` when it is given.
void create(const std::filesystem::path& sourceFolder, const std::string& volumeName,
            const std::filesystem::path& output, bool overwrite,
            std::optional<std::time_t> sourceDate = std::nullopt);

// Unpacks `image` into a new mount point and prints the attach property list (or, without
// `plist`, one line per entity).
void attach(const std::filesystem::path& image, bool plist);

// Removes the volume mounted at `target` (a mount point or a device entry). Refuses, with
// busyStatus, while a process uses it, unless `force`.
void detach(const std::string& target, bool force);

// Prints every attached image with its entities.
void info(bool plist);

// Gives the owner write permission on every folder of a volume (never through a link) and
// removes it: a volume being detached, or what was unpacked of one that failed.
void removeVolume(const std::filesystem::path& mountPoint);

}  // namespace DiskImage
