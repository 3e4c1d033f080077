#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <system_error>

#include "DiskImage.hpp"
#include "ImageClaims.hpp"
#include "ImagePaths.hpp"
#include "Platform/FileDescriptor.hpp"
#include "VolumeState.hpp"

namespace DiskImage {
namespace {

namespace fs = std::filesystem;

struct ReaderFree {
  void operator()(archive* reader) const { archive_read_free(reader); }
};
struct WriterFree {
  void operator()(archive* writer) const { archive_write_free(writer); }
};

// libarchive names the entries of an image whose root folder carries the Rock Ridge name "."
// (libisofs writes it so) "./NAME": that prefix is the root itself, the mount point.
std::string withoutRootPrefix(std::string name) {
  if (name.starts_with("./")) {
    name.erase(0, 2);
  }
  return name;
}

// A new, empty directory for the volume: NAME, else "NAME 1", "NAME 2", ...
fs::path makeMountPoint(const fs::path& volumesRoot, const std::string& name) {
  for (int index = 0; index < 10000; ++index) {
    auto candidate = volumesRoot / (index == 0 ? name : name + " " + std::to_string(index));
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      return candidate;
    }
    if (errno != EEXIST) {
      throw Failure("cannot create " + candidate.string() + ": " + std::strerror(errno));
    }
  }
  throw Failure("too many volumes named " + name);
}

// libarchive's reason for its last failure; it gives none for some failures of the image's data.
std::string reason(archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "no reason given";
}

[[noreturn]] void refuse(const std::string& problem) {
  throw Failure("the image is unsafe: " + problem);
}

// What the image has made so far. Every entry must land exactly where the image puts it: the
// unpacker would otherwise create a missing parent folder on its own, or skip an entry whose name
// is taken and still report success, so that the volume would differ from the image.
class UnpackedTree {
 public:
  enum class Kind { folder, file, link };

  // Refuses an entry whose name was used before, or that lies beneath anything but a folder
  // the image made earlier; records it otherwise.
  void add(const std::string& path, Kind kind) {
    for (auto slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string parent = path.substr(0, slash);
      auto found = kinds_.find(parent);
      if (found == kinds_.end()) {
        refuse("the entry " + path + " lies in a folder that the image does not hold");
      }
      if (found->second != Kind::folder) {
        refuse("the entry " + path + " lies beneath " + parent + ", which is not a folder");
      }
    }
    if (!kinds_.emplace(path, kind).second) {
      refuse("two entries are named " + path);
    }
  }

  // Refuses a hard link to anything but a file that the image made earlier.
  void requireLinkableFile(const std::string& path, const std::string& target) const {
    auto found = kinds_.find(target);
    if (found == kinds_.end() || found->second != Kind::file) {
      refuse("the entry " + path + " is a hard link to " + target +
             ", which is not a file made before it");
    }
  }

 private:
  std::map<std::string, Kind> kinds_;
};

// Keeps what unpacking writes within what the image holds. A compressed (zisofs) or sparse file
// can claim far more data than the image carries, which would cost the volume's disk and every
// later reader's time; images made by `create` store every byte as it is, so the files' data
// can never be larger than the image itself.
class DataBudget {
 public:
  explicit DataBudget(std::uint64_t imageSize) : remaining_(imageSize) {}

  void claim(const std::string& path, la_int64_t size) {
    if (size < 0 || static_cast<std::uint64_t>(size) > remaining_) {
      refuse("its files would unpack to more data than the image holds (at " + path + ")");
    }
    remaining_ -= static_cast<std::uint64_t>(size);
  }

 private:
  std::uint64_t remaining_;
};

// Unpacks every entry of the image into the current directory (the new mount point). Entries
// are judged before anything is written: names must stay inside, links must not lead out, only
// files, folders and links are made, each exactly once and inside a folder made before it, and
// the files' data must fit in the image's size. libarchive's own guards stay on as a second line.
void unpack(int imageFD, std::uint64_t imageSize) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  archive_read_support_format_iso9660(reader.get());
  if (archive_read_open_fd(reader.get(), imageFD, 65536) != ARCHIVE_OK) {
    throw Failure("image not recognized");
  }
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

  archive_entry* entry = nullptr;
  UnpackedTree tree;
  DataBudget budget(imageSize);
  for (;;) {
    int result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) {
      break;
    }
    if (result < ARCHIVE_OK) {
      throw Failure("the image is damaged: " + reason(reader.get()));
    }
    const char* rawName = archive_entry_pathname(entry);
    std::string name = withoutRootPrefix(rawName ? rawName : "");
    if (name.empty() || name == ".") {
      continue;  // the volume's root: the mount point itself
    }
    archive_entry_copy_pathname(entry, name.c_str());
    if (auto problem = entryPathProblem(name)) {
      refuse(*problem);
    }
    if (const char* rawHardlink = archive_entry_hardlink(entry)) {
      const std::string hardlink = withoutRootPrefix(rawHardlink);
      archive_entry_copy_hardlink(entry, hardlink.c_str());
      if (auto problem = entryPathProblem(hardlink)) {
        refuse(*problem);
      }
      tree.requireLinkableFile(name, hardlink);
      tree.add(name, UnpackedTree::Kind::file);
      // A hard link shares its file's data, which was written with the file.
      archive_entry_set_size(entry, 0);
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          tree.add(name, UnpackedTree::Kind::file);
          break;
        case AE_IFDIR:
          tree.add(name, UnpackedTree::Kind::folder);
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (auto problem = linkTargetProblem(name, target ? target : "")) {
            refuse(*problem);
          }
          tree.add(name, UnpackedTree::Kind::link);
          break;
        }
        default:
          refuse("the entry " + name + " is a device, pipe or socket");
      }
    }
    const la_int64_t size = archive_entry_size(entry);
    const bool hasData = archive_entry_filetype(entry) == AE_IFREG && size > 0;
    if (hasData) {
      budget.claim(name, size);
    }
    // A volume's files carry no set-user-ID, set-group-ID or sticky bits, as when the system
    // mounts an image with "nosuid".
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // Any complaint, even a warning, means the entry did not come out as the image has it.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      throw Failure("cannot unpack " + name + ": " + reason(writer.get()));
    }
    if (hasData) {
      const void* block = nullptr;
      size_t blockSize = 0;
      la_int64_t offset = 0;
      for (;;) {
        int read = archive_read_data_block(reader.get(), &block, &blockSize, &offset);
        if (read == ARCHIVE_EOF) {
          break;
        }
        if (read < ARCHIVE_OK) {
          throw Failure("the image is damaged: " + reason(reader.get()));
        }
        if (offset < 0 || offset > size || blockSize > static_cast<size_t>(size - offset)) {
          refuse("the data of " + name + " runs past its size");
        }
        if (archive_write_data_block(writer.get(), block, blockSize, offset) < ARCHIVE_OK) {
          throw Failure("cannot unpack " + name + ": " + reason(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      throw Failure("cannot unpack " + name + ": " + reason(writer.get()));
    }
  }
  // Folders get their final modes and times only here, after what they hold was written.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    throw Failure("cannot unpack the image: " + reason(writer.get()));
  }
}

// Takes write permission from everything on the volume (links have no mode of their own).
void makeReadOnly(const fs::path& mountPoint) {
  auto strip = [](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      throw Failure("cannot protect " + path.string() + ": " + std::strerror(errno));
    }
    if (!S_ISLNK(info.st_mode) && ::chmod(path.c_str(), info.st_mode & 07555) != 0) {
      throw Failure("cannot protect " + path.string() + ": " + std::strerror(errno));
    }
  };
  std::error_code error;
  for (fs::recursive_directory_iterator it(mountPoint, error), end; it != end;
       it.increment(error)) {
    if (error) {
      break;
    }
    strip(it->path());
  }
  if (error) {
    throw Failure("cannot protect " + mountPoint.string() + ": " + error.message());
  }
  if (::chmod(mountPoint.c_str(), 0555) != 0) {
    throw Failure("cannot protect " + mountPoint.string() + ": " + std::strerror(errno));
  }
}

}  // namespace

void attach(const fs::path& image, bool plist) {
  // Without waiting: a FIFO at the image's name would block the open for ever; only a regular
  // file goes further.
  Platform::FileDescriptor imageFD(::open(image.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!imageFD || ::fstat(imageFD.get(), &info) != 0) {
    throw Failure(image.string() + ": " + std::strerror(errno));
  }
  std::error_code canonicalError;
  const auto imagePath = fs::canonical(image, canonicalError);
  if (canonicalError) {
    throw Failure(image.string() + ": " + canonicalError.message());
  }
  if (!S_ISREG(info.st_mode)) {
    throw Failure(image.string() + " is not a disk image file");
  }
  std::string name = mountableVolumeName(volumeName(imageFD.get()));
  checkVolumeDescriptors(imageFD.get(), static_cast<std::uint64_t>(info.st_size));
  checkContinuations(imageFD.get(), static_cast<std::uint64_t>(info.st_size));

  fs::path mountPoint;
  AttachedImage attached;
  {
    VolumeState state;
    mountPoint = makeMountPoint(state.volumesRoot(), name);
  }
  try {
    // The unpacker writes relative to the working directory, so that its guards judge only the
    // image's own names; this process is single-threaded.
    Platform::FileDescriptor directory(
        ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory || ::fchdir(directory.get()) != 0) {
      throw Failure("cannot enter " + mountPoint.string() + ": " + std::strerror(errno));
    }
    unpack(imageFD.get(), static_cast<std::uint64_t>(info.st_size));
    if (::chdir("/") != 0) {
      throw Failure(std::string("cannot leave the volume: ") + std::strerror(errno));
    }
    makeReadOnly(mountPoint);

    VolumeState state;
    attached = {imagePath.string(), mountPoint.string(), name, state.unusedDevice()};
    state.images().push_back(attached);
    state.save();
  } catch (...) {
    [[maybe_unused]] int ignored = ::chdir("/");
    try {
      removeVolume(mountPoint);
    } catch (const std::exception& error) {
      std::cerr << "hdiutil: could not remove the partly unpacked " << mountPoint.string() << ": "
                << error.what() << "\n";
    }
    throw;
  }

  if (plist) {
    std::cout << Platform::PropertyList(Platform::PropertyList::Dictionary{
                                            {"system-entities", systemEntities(attached)}})
                     .xml();
  } else {
    std::cout << "/dev/disk" << attached.device << "\tCD_partition_scheme\t\n"
              << "/dev/disk" << attached.device << "s1\tApple_ISO\t" << attached.mountPoint << "\n";
  }
}

}  // namespace DiskImage
