// hdiutil create: an ISO 9660 image with Rock Ridge entries (real names, modes, times, symbolic
// links) written by libisofs, the library behind xorriso. It relocates folders deeper than ISO
// 9660's eight levels the Rock Ridge way and stores files of 4 GiB and more in several extents.
// libisofs.h uses the fixed-width integer types and struct stat without including their headers.
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

// The data source that libisofs hands out is libburn's struct, which libisofs.h declares only for
// programs that do not include libburn.h themselves.
#define LIBISOFS_WITHOUT_LIBBURN
#include <libisofs.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "DiskImage.hpp"
#include "ImagePaths.hpp"
#include "Platform/FileIO.hpp"

namespace DiskImage {
namespace {

namespace fs = std::filesystem;

struct ImageFree {
  void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct OptionsFree {
  void operator()(IsoWriteOpts* options) const { iso_write_opts_free(options); }
};
struct SourceFree {
  void operator()(burn_source* source) const {
    source->free_data(source);
    std::free(source);
  }
};

// libisofs keeps process-wide state between iso_init and iso_finish.
class Library {
 public:
  Library() {
    check(iso_init(), "cannot start libisofs");
    // Names are UTF-8 whatever the locale says (the tool runs under any LANG, C included).
    iso_set_local_charset(const_cast<char*>("UTF-8"), 0);
    // Problems come back as return codes and are reported here, once, as hdiutil's own line.
    iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                            const_cast<char*>("hdiutil"));
  }
  ~Library() { iso_finish(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  static int check(int result, const std::string& what) {
    if (result < 0) {
      throw Failure(what + ": " + iso_error_to_msg(result));
    }
    return result;
  }
};

// The times an image takes, so that the same folder gives the same image byte for byte: each
// node's modification time (no later than the source date, when one is given), never the
// access and change times that reading and copying the folder move; the volume's own times are
// the source date, else the newest modification time in the folder.
struct Times {
  std::optional<std::time_t> sourceDate;
  std::time_t newest = 0;

  std::time_t of(const struct stat& info) {
    std::time_t modified = info.st_mtim.tv_sec;
    if (sourceDate && modified > *sourceDate) {
      modified = *sourceDate;
    }
    newest = std::max(newest, modified);
    return modified;
  }
  std::time_t volume() const { return sourceDate.value_or(newest); }

  std::size_t deepestFolder = 0;  // 1 for a folder at the top of the volume
};

// The attributes every node of the image takes from its source: permission bits and its time.
// The owner is nobody in particular: a volume's files belong to whoever mounts it.
void copyAttributes(IsoNode* node, const struct stat& info, Times& times) {
  iso_node_set_permissions(node, info.st_mode & 07777);
  iso_node_set_uid(node, 0);
  iso_node_set_gid(node, 0);
  const std::time_t time = times.of(info);
  iso_node_set_mtime(node, time);
  iso_node_set_atime(node, time);
  iso_node_set_ctime(node, time);
}

std::string readLink(const fs::path& link, const struct stat& info) {
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
    throw Failure("cannot read the link " + link.string());
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Adds the tree below `folder` to `directory`. Links are recorded as links, never followed;
// anything that is not a file, folder or link, and anything that could not be attached, is
// refused now rather than when the image is attached.
// Where folders too deep for ISO 9660 go. Made here when the tree needs it, with the volume's
// time: one that libisofs makes itself carries the time of writing.
const char* const relocationFolder = "rr_moved";

// The entries of a folder, sorted by name, so that the image does not depend on the order in
// which the file system lists them.
std::vector<fs::path> sortedEntries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    throw Failure("cannot read " + folder.string() + ": " + error.message());
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return entries;
}

void addTree(IsoImage* image, const fs::path& folder, const std::string& relative,
             IsoDir* directory, Times& times) {
  for (const fs::path& source : sortedEntries(folder)) {
    const std::string name = source.filename().string();
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (auto problem = entryPathProblem(path)) {
      throw Failure(*problem);
    }
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
      throw Failure("cannot read " + source.string() + ": " + std::strerror(errno));
    }
    IsoNode* node = nullptr;
    switch (info.st_mode & S_IFMT) {
      case S_IFDIR: {
        IsoDir* child = nullptr;
        Library::check(iso_tree_add_new_dir(directory, name.c_str(), &child),
                       "cannot add " + source.string());
        times.deepestFolder = std::max<std::size_t>(
            times.deepestFolder,
            1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
        addTree(image, source, path, child, times);
        node = reinterpret_cast<IsoNode*>(child);
        break;
      }
      case S_IFREG:
        // libisofs takes the file's absolute path and reads its bytes while the image is written.
        Library::check(iso_tree_add_new_node(image, directory, name.c_str(),
                                             fs::absolute(source).c_str(), &node),
                       "cannot add " + source.string());
        break;
      case S_IFLNK: {
        const std::string target = readLink(source, info);
        if (auto problem = linkTargetProblem(path, target)) {
          throw Failure(*problem);
        }
        IsoSymlink* link = nullptr;
        Library::check(iso_tree_add_new_symlink(directory, name.c_str(), target.c_str(), &link),
                       "cannot add " + source.string());
        node = reinterpret_cast<IsoNode*>(link);
        break;
      }
      default:
        throw Failure(source.string() +
                      " is not a file, folder or link and cannot go into an image");
    }
    copyAttributes(node, info, times);
  }
}

std::unique_ptr<IsoWriteOpts, OptionsFree> writeOptions(std::time_t volumeTime) {
  IsoWriteOpts* created = nullptr;
  Library::check(iso_write_opts_new(&created, 0), "cannot set up the image");
  std::unique_ptr<IsoWriteOpts, OptionsFree> options(created);
  // Level 3: a file of 4 GiB or more is stored in several extents instead of being refused.
  Library::check(iso_write_opts_set_iso_level(options.get(), 3), "cannot set up the image");
  Library::check(iso_write_opts_set_rockridge(options.get(), 1), "cannot set up the image");
  // Rock Ridge as of RRIP 1.10: no file serial numbers, which libisofs derives from the source
  // files' inode numbers and which would make two images of the same folder differ.
  Library::check(iso_write_opts_set_rrip_version_1_10(options.get(), 1), "cannot set up the image");
  // The volume name is kept as given (spaces and lower case are not d-characters).
  Library::check(iso_write_opts_set_relaxed_vol_atts(options.get(), 1), "cannot set up the image");
  Library::check(iso_write_opts_set_output_charset(options.get(), "UTF-8"),
                 "cannot set up the image");
  Library::check(iso_write_opts_set_always_gmt(options.get(), 1), "cannot set up the image");
  // 300 KiB of zeros at the end, as CD mastering tools add: readers look ahead past the volume.
  Library::check(iso_write_opts_set_tail_blocks(options.get(), 150), "cannot set up the image");
  // Folders below the eighth level go into a relocation folder that Rock Ridge readers do not
  // show and are read at their own place through their links.
  Library::check(iso_write_opts_set_rr_reloc(options.get(), const_cast<char*>(relocationFolder), 1),
                 "cannot set up the image");
  // Every time in the image is the folder's: directory records carry the nodes' own times, and
  // the volume descriptors a fixed one (written as GMT digits, independent of the time zone)
  // instead of the moment of writing.
  Library::check(iso_write_opts_set_dir_rec_mtime(options.get(), 1), "cannot set up the image");
  std::tm utc{};
  gmtime_r(&volumeTime, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S00", &utc);
  Library::check(iso_write_opts_set_pvd_times(options.get(), volumeTime, volumeTime, 0, 0, stamp),
                 "cannot set up the image");
  return options;
}

// Ends libisofs' writer thread when the image is abandoned half read.
void stopWriter(burn_source* source) {
  if (source->version >= 1 && source->cancel) {
    source->cancel(source);
  }
}

}  // namespace

void create(const fs::path& sourceFolder, const std::string& volumeName, const fs::path& output,
            bool overwrite, std::optional<std::time_t> sourceDate) {
  if (auto problem = volumeNameProblem(volumeName)) {
    throw Failure(*problem);
  }
  struct stat rootInfo {};
  if (::stat(sourceFolder.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) {
    throw Failure(sourceFolder.string() + " is not a folder");
  }
  if (Platform::linkStatus(output) && !overwrite) {
    throw Failure(output.string() + " already exists");
  }

  Library library;
  IsoImage* created = nullptr;
  Library::check(iso_image_new(volumeName.c_str(), &created), "cannot set up the image");
  std::unique_ptr<IsoImage, ImageFree> image(created);
  iso_image_set_volume_id(image.get(), volumeName.c_str());
  iso_tree_set_follow_symlinks(image.get(), 0);
  IsoDir* root = iso_image_get_root(image.get());
  Times times{sourceDate};
  addTree(image.get(), sourceFolder, "", root, times);
  copyAttributes(reinterpret_cast<IsoNode*>(root), rootInfo, times);
  // ISO 9660 holds eight levels, the root's included.
  if (times.deepestFolder >= 8) {
    IsoDir* relocation = nullptr;
    if (iso_tree_add_new_dir(root, relocationFolder, &relocation) >= 0) {
      auto* node = reinterpret_cast<IsoNode*>(relocation);
      iso_node_set_permissions(node, 0555);
      iso_node_set_uid(node, 0);
      iso_node_set_gid(node, 0);
      for (auto set : {iso_node_set_mtime, iso_node_set_atime, iso_node_set_ctime}) {
        set(node, times.volume());
      }
    }
  }

  auto options = writeOptions(times.volume());
  burn_source* stream = nullptr;
  Library::check(iso_image_create_burn_source(image.get(), options.get(), &stream),
                 "cannot lay out the image");
  std::unique_ptr<burn_source, SourceFree> source(stream);

  // Written beside the output and renamed over it: a failed run leaves no partial image.
  try {
    Platform::AtomicReplacement file(fs::absolute(output), 0644);
    std::vector<unsigned char> buffer(2048 * 32);
    for (;;) {
      int count =
          source->read_xt
              ? source->read_xt(source.get(), buffer.data(), static_cast<int>(buffer.size()))
              : source->read(source.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (count < 0) {
        // libisofs' writer stops when a file cannot be read or changed while it was read.
        throw Failure("cannot write the image: a source file could not be read");
      }
      if (count == 0) {
        break;
      }
      file.write(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                  static_cast<std::size_t>(count)));
    }
    file.commit();
  } catch (const fs::filesystem_error& error) {
    stopWriter(source.get());
    throw Failure("cannot write " + output.string() + ": " + error.code().message());
  } catch (...) {
    stopWriter(source.get());
    throw;
  }
}

}  // namespace DiskImage
