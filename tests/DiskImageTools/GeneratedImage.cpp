/*
 * Builds an ISO 9660 image in memory with libisofs and streams it to disk. A chain of folders and
 * optional sibling folders are laid out first, then symbolic links are dealt out among them until
 * the requested number of entries is reached. Only after the tree is complete are the write
 * options set and a burn source made from both, which is then read block by block into the output
 * file. Failures at any of these stages surface as std::runtime_error.
 */
#include "GeneratedImage.hpp"

// libisofs.h uses the fixed-width integer types and struct stat without including their headers.
#include <stdint.h>
#include <sys/stat.h>

#define LIBISOFS_WITHOUT_LIBBURN
#include <libisofs.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TalvoTest {
namespace {

// libisofs reports errors as negative numbers. Positive results, such as the child count returned
// when a node is added, are successes and pass.
void check(int result, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string(what) + ": " + iso_error_to_msg(result));
  }
}

// `prefix` and a number, filled up to `length` bytes with `fill`.
std::string numberedName(char prefix, std::size_t number, std::size_t length, char fill) {
  char head[32];
  std::snprintf(head, sizeof head, "%c%07zu", prefix, number);
  std::string name = head;
  if (name.size() < length) {
    name.append(length - name.size(), fill);
  }
  return name;
}

// A fixed owner, group and time keep these attributes independent of who runs the generator and
// when.
void setAttributes(IsoNode* node, mode_t mode) {
  iso_node_set_permissions(node, mode);
  iso_node_set_uid(node, 0);
  iso_node_set_gid(node, 0);
  for (auto set : {iso_node_set_mtime, iso_node_set_atime, iso_node_set_ctime}) {
    set(node, 1700000000);
  }
}

IsoDir* addFolder(IsoDir* parent, const std::string& name) {
  IsoDir* folder = nullptr;
  check(iso_tree_add_new_dir(parent, name.c_str(), &folder), "cannot add a folder");
  setAttributes(reinterpret_cast<IsoNode*>(folder), 0755);
  return folder;
}

}  // namespace

void writeGeneratedImage(const std::filesystem::path& image, const TreeShape& shape) {
  check(iso_init(), "cannot start libisofs");
  // Declared before the image, options and source, so it is destroyed last: iso_finish must run
  // after they are released.
  struct Finish {
    ~Finish() { iso_finish(); }
  } finish;
  iso_set_local_charset(const_cast<char*>("UTF-8"), 0);
  // Silences the library's own messages, leaving the result codes given to check() as the report
  // of a failure.
  iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"),
                          const_cast<char*>("generator"));
  IsoImage* created = nullptr;
  check(iso_image_new("GENERATED", &created), "cannot make an image");
  std::unique_ptr<IsoImage, decltype(&iso_image_unref)> owned(created, iso_image_unref);
  IsoDir* root = iso_image_get_root(created);
  setAttributes(reinterpret_cast<IsoNode*>(root), 0755);

  std::vector<IsoDir*> holders;
  if (shape.spread > 0) {
    for (std::size_t index = 0; index < shape.spread; ++index) {
      holders.push_back(addFolder(root, numberedName('s', index, 8, 's')));
    }
  }
  IsoDir* level = root;
  for (std::size_t index = 0; index < shape.depth; ++index) {
    level = addFolder(level, numberedName('d', index, shape.folderNameLength, 'd'));
    if (shape.spread == 0) {
      holders.push_back(level);
    }
  }
  // Folders count towards `entries`. With depth 2, spread 3 and entries 10 there are 5 links,
  // dealt to the siblings 0, 1, 2, 0, 1. The comparison keeps the unsigned subtraction from
  // wrapping when the folders alone reach the total.
  const std::size_t folders = shape.depth + shape.spread;
  const std::size_t links = shape.entries > folders ? shape.entries - folders : 0;
  for (std::size_t index = 0; index < links; ++index) {
    const std::string name = numberedName('l', index, shape.nameLength, 'x');
    IsoSymlink* link = nullptr;
    check(iso_tree_add_new_symlink(holders[index % holders.size()], name.c_str(), name.c_str(),
                                   &link),
          "cannot add a link");
    setAttributes(reinterpret_cast<IsoNode*>(link), 0755);
  }

  IsoWriteOpts* options = nullptr;
  check(iso_write_opts_new(&options, 0), "cannot set up the image");
  std::unique_ptr<IsoWriteOpts, decltype(&iso_write_opts_free)> ownedOptions(options,
                                                                             iso_write_opts_free);
  check(iso_write_opts_set_iso_level(options, 3), "iso level");
  check(iso_write_opts_set_rockridge(options, 1), "rock ridge");
  check(iso_write_opts_set_rrip_version_1_10(options, 1), "rrip 1.10");
  // Deep folders stay where they are instead of being relocated (which the reader follows only
  // a few times over): an image that no writer of ours makes, and the reader reads.
  check(iso_write_opts_set_allow_deep_paths(options, 1), "deep paths");
  check(iso_write_opts_set_allow_longer_paths(options, 1), "longer paths");
  check(iso_write_opts_set_always_gmt(options, 1), "gmt");
  check(iso_write_opts_set_dir_rec_mtime(options, 1), "record times");
  // The padding that the reader looks ahead into, as `hdiutil create` writes it.
  check(iso_write_opts_set_tail_blocks(options, 150), "tail blocks");

  burn_source* source = nullptr;
  check(iso_image_create_burn_source(created, options, &source), "cannot lay out the image");
  // free_data releases only what the source holds inside; the struct itself is a separate C
  // allocation.
  std::unique_ptr<burn_source, void (*)(burn_source*)> ownedSource(source, [](burn_source* s) {
    s->free_data(s);
    std::free(s);
  });
  std::ofstream output(image, std::ios::binary | std::ios::trunc);
  std::vector<unsigned char> buffer(2048 * 32);
  for (;;) {
    // A burn source supplies either read_xt or read, so the one that is set must be chosen.
    const int count = source->read_xt
                          ? source->read_xt(source, buffer.data(), static_cast<int>(buffer.size()))
                          : source->read(source, buffer.data(), static_cast<int>(buffer.size()));
    if (count < 0) {
      throw std::runtime_error("libisofs could not write the image");
    }
    if (count == 0) {
      break;
    }
    output.write(reinterpret_cast<const char*>(buffer.data()), count);
  }
  // Stream errors stick, so this one test also catches a failed open or any failed write in the
  // loop.
  if (!output.flush()) {
    throw std::runtime_error("cannot write " + image.string());
  }
}

}  // namespace TalvoTest
