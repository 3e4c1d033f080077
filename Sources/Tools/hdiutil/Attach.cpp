#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <system_error>

#include "DiskImage.hpp"
#include "ImageClaims.hpp"
#include "ImagePaths.hpp"
#include "ImageTree.hpp"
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

// Records a volume for the image at a new, empty directory, NAME, else "NAME 1", "NAME 2", ...:
// first the record, then the directory, under the state's lock. A kill at any moment after
// this leaves a volume that `detach` (and so the installer's sweep of its leftovers) finds and
// removes; one before the directory is made leaves a record that the next reader drops.
AttachedImage recordVolume(const std::string& imagePath, const std::string& name) {
  VolumeState state;
  for (int index = 0; index < 10000; ++index) {
    auto candidate = state.volumesRoot() / (index == 0 ? name : name + " " + std::to_string(index));
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0) {
      continue;
    }
    if (errno != ENOENT) {
      throw Failure("cannot create " + candidate.string() + ": " + std::strerror(errno));
    }
    AttachedImage attached{imagePath, candidate.string(), name, state.unusedDevice()};
    state.images().push_back(attached);
    state.save();
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      return attached;
    }
    const int error = errno;
    state.images().pop_back();
    state.save();
    if (error != EEXIST) {
      throw Failure("cannot create " + candidate.string() + ": " + std::strerror(error));
    }
  }
  throw Failure("too many volumes named " + name);
}

// Removes what was unpacked of a volume that failed, then its record; a volume that cannot be
// removed stays recorded, so that `detach` can remove it later.
void abandonVolume(const AttachedImage& attached) noexcept {
  try {
    removeVolume(attached.mountPoint);
    VolumeState state;
    auto& images = state.images();
    images.erase(std::remove_if(images.begin(), images.end(),
                                [&](const AttachedImage& image) {
                                  return image.mountPoint == attached.mountPoint;
                                }),
                 images.end());
    state.save();
  } catch (const std::exception& error) {
    std::cerr << "hdiutil: could not remove the partly unpacked " << attached.mountPoint << ": "
              << error.what() << "\n";
  }
}

// libarchive's reason for its last failure; it gives none for some failures of the image's data.
// One for want of memory is the memory limit's.
std::string reason(archive* handle) {
  if (archive_errno(handle) == ENOMEM) {
    throw Failure(attachMemoryExceeded);
  }
  const char* text = archive_error_string(handle);
  return text ? text : "no reason given";
}

[[noreturn]] void refuse(const std::string& problem) {
  throw Failure("the image is unsafe: " + problem);
}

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

// Reads every entry of the image and judges it: names must stay inside, links must not lead out,
// only files, folders and links are made, each exactly once and inside a folder made before it,
// within the tree's limits, and the files' data must fit in the image's size. With a `writer`,
// each entry is then unpacked into the current directory (the new mount point); libarchive's own
// guards stay on as a second line.
void readEntries(int imageFD, std::uint64_t imageSize, archive* writer) {
  if (::lseek(imageFD, 0, SEEK_SET) != 0) {
    throw Failure(std::string("cannot read the image: ") + std::strerror(errno));
  }
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  archive_read_support_format_iso9660(reader.get());
  if (archive_read_open_fd(reader.get(), imageFD, 65536) != ARCHIVE_OK) {
    throw Failure("image not recognized");
  }
  archive_entry* entry = nullptr;
  ImageTree tree;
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
    if (auto problem = entryPathProblem(name)) {
      refuse(*problem);
    }
    if (const char* rawHardlink = archive_entry_hardlink(entry)) {
      const std::string hardlink = withoutRootPrefix(rawHardlink);
      if (auto problem = entryPathProblem(hardlink)) {
        refuse(*problem);
      }
      tree.requireLinkableFile(name, hardlink);
      tree.add(name, ImageTree::Kind::file);
      archive_entry_copy_hardlink(entry, hardlink.c_str());
      // A hard link shares its file's data, which was written with the file.
      archive_entry_set_size(entry, 0);
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
          tree.add(name, ImageTree::Kind::file);
          break;
        case AE_IFDIR:
          tree.add(name, ImageTree::Kind::folder);
          break;
        case AE_IFLNK: {
          const char* rawTarget = archive_entry_symlink(entry);
          const std::string_view target = rawTarget ? rawTarget : "";
          tree.add(name, ImageTree::Kind::link);
          tree.addLinkTarget(target);
          if (auto problem = linkTargetProblem(name, std::string(target))) {
            refuse(*problem);
          }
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
    if (!writer) {
      continue;  // judged only; the reader skips the data
    }
    archive_entry_copy_pathname(entry, name.c_str());
    // A volume's files carry no set-user-ID, set-group-ID or sticky bits, as when the system
    // mounts an image with "nosuid".
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    // Any complaint, even a warning, means the entry did not come out as the image has it.
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      throw Failure("cannot unpack " + name + ": " + reason(writer));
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
        if (archive_write_data_block(writer, block, blockSize, offset) < ARCHIVE_OK) {
          throw Failure("cannot unpack " + name + ": " + reason(writer));
        }
      }
    }
    if (archive_write_finish_entry(writer) < ARCHIVE_WARN) {
      throw Failure("cannot unpack " + name + ": " + reason(writer));
    }
  }
}

// Unpacks the image into the current directory (the new mount point). Every entry is judged
// in a first reading of the image, which writes nothing, so that an image the limits refuse
// costs no more than reading its folders; the second reading judges each entry again (the
// file is read anew) and writes it.
void unpack(int imageFD, std::uint64_t imageSize) {
  readEntries(imageFD, imageSize, nullptr);
  std::unique_ptr<archive, WriterFree> writer(archive_write_disk_new());
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  readEntries(imageFD, imageSize, writer.get());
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

void limitAttachMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const rlimit limit{attachMemory, attachMemory};
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) {
    throw Failure(std::string("cannot limit its memory: ") + std::strerror(errno));
  }
#endif
}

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

  const AttachedImage attached = recordVolume(imagePath.string(), name);
  const fs::path mountPoint = attached.mountPoint;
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
  } catch (...) {
    [[maybe_unused]] int ignored = ::chdir("/");
    abandonVolume(attached);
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
