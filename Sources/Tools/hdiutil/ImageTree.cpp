/*
 * Keeps an image's entries as a tree of folders, each holding its children by name, and throws on
 * whatever breaks a rule. Adding an entry walks down from the root through its parents, so a
 * folder must be added before its contents. Hard link checks walk the same tree and see what was
 * added so far. Names and link targets share one byte total, and a refusal leaves tree and totals
 * as they were.
 */
#include "ImageTree.hpp"

#include "DiskImage.hpp"

namespace DiskImage {
namespace {

[[noreturn]] void damaged(const std::string& problem) {
  throw Failure("the image is damaged: " + problem);
}

[[noreturn]] void unsafe(const std::string& problem) {
  throw Failure("the image is unsafe: " + problem);
}

void checkPathLength(std::string_view path) {
  if (path.size() > ImageLimits::pathBytes) {
    damaged("it holds a path longer than 1,024 bytes");
  }
}

}  // namespace

void ImageTree::add(std::string_view path, Kind kind) {
  checkPathLength(path);
  if (entries_ == ImageLimits::entries) {
    damaged("it holds more than 100,000 entries");
  }
  Node* folder = &root_;
  std::size_t start = 0;
  // Levels count components: "a/b/c" has two slashes and three levels, so 63 slashes pass and a
  // 64th is refused.
  std::size_t levels = 1;
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = path.find('/', start)) {
    if (++levels > ImageLimits::levels) {
      damaged("it nests entries more than 64 levels deep");
    }
    const auto found = folder->children.find(path.substr(start, slash - start));
    if (found == folder->children.end()) {
      unsafe("the entry " + std::string(path) + " lies in a folder that the image does not hold");
    }
    if (found->second->kind != Kind::folder) {
      unsafe("the entry " + std::string(path) + " lies beneath " +
             std::string(path.substr(0, slash)) + ", which is not a folder");
    }
    folder = found->second.get();
  }
  const std::string_view name = path.substr(start);
  if (nameBytes_ + name.size() > ImageLimits::nameBytes) {
    damaged("its names take more than 16 MiB");
  }
  auto node = std::make_unique<Node>();
  node->kind = kind;
  // emplace leaves an existing child alone and reports false, so a repeated name cannot replace a
  // folder and its contents; the totals grow only after this.
  if (!folder->children.emplace(std::string(name), std::move(node)).second) {
    unsafe("two entries are named " + std::string(path));
  }
  ++entries_;
  nameBytes_ += name.size();
}

void ImageTree::addLinkTarget(std::string_view target) {
  checkPathLength(target);
  if (nameBytes_ + target.size() > ImageLimits::nameBytes) {
    damaged("its names take more than 16 MiB");
  }
  nameBytes_ += target.size();
}

void ImageTree::requireLinkableFile(std::string_view path, std::string_view target) const {
  const Node* found = target.size() <= ImageLimits::pathBytes ? find(target) : nullptr;
  if (!found || found->kind != Kind::file) {
    unsafe("the entry " + std::string(path) + " is a hard link to " + std::string(target) +
           ", which is not a file made before it");
  }
}

const ImageTree::Node* ImageTree::find(std::string_view path) const {
  const Node* node = &root_;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    // For the last component slash is npos, and substr cuts the huge length down to the rest of
    // the path.
    const auto found = node->children.find(path.substr(start, slash - start));
    if (found == node->children.end()) {
      return nullptr;
    }
    node = found->second.get();
    if (slash == std::string_view::npos) {
      return node;
    }
    start = slash + 1;
  }
}

}  // namespace DiskImage
