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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The attributes every node of the image takes from its source: permission bits and times. The
// owner is nobody in particular: a volume's files belong to whoever mounts it.
void copyAttributes(IsoNode* node, const struct stat& info) {
  iso_node_set_permissions(node, info.st_mode & 07777);
  iso_node_set_uid(node, 0);
  iso_node_set_gid(node, 0);
  iso_node_set_mtime(node, info.st_mtim.tv_sec);
  iso_node_set_atime(node, info.st_atim.tv_sec);
  iso_node_set_ctime(node, info.st_ctim.tv_sec);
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
void addTree(IsoImage* image, const fs::path& folder, const std::string& relative,
             IsoDir* directory) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    const fs::path source = it->path();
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
        addTree(image, source, path, child);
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
    copyAttributes(node, info);
  }
  if (error) {
    throw Failure("cannot read " + folder.string() + ": " + error.message());
  }
}

std::unique_ptr<IsoWriteOpts, OptionsFree> writeOptions() {
  IsoWriteOpts* created = nullptr;
  Library::check(iso_write_opts_new(&created, 0), "cannot set up the image");
  std::unique_ptr<IsoWriteOpts, OptionsFree> options(created);
  // Level 3: a file of 4 GiB or more is stored in several extents instead of being refused.
  Library::check(iso_write_opts_set_iso_level(options.get(), 3), "cannot set up the image");
  Library::check(iso_write_opts_set_rockridge(options.get(), 1), "cannot set up the image");
  // The volume name is kept as given (spaces and lower case are not d-characters).
  Library::check(iso_write_opts_set_relaxed_vol_atts(options.get(), 1), "cannot set up the image");
  Library::check(iso_write_opts_set_output_charset(options.get(), "UTF-8"),
                 "cannot set up the image");
  Library::check(iso_write_opts_set_always_gmt(options.get(), 1), "cannot set up the image");
  // 300 KiB of zeros at the end, as CD mastering tools add: readers look ahead past the volume.
  Library::check(iso_write_opts_set_tail_blocks(options.get(), 150), "cannot set up the image");
  // Folders below the eighth level go into a relocation folder that Rock Ridge readers do not
  // show (it is marked RE) and are read at their own place through their links.
  Library::check(iso_write_opts_set_rr_reloc(options.get(), const_cast<char*>("rr_moved"), 1),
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
            bool overwrite) {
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
  addTree(image.get(), sourceFolder, "", root);
  copyAttributes(reinterpret_cast<IsoNode*>(root), rootInfo);

  auto options = writeOptions();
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
