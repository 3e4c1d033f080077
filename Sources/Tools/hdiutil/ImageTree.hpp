#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// What an image's entries make, judged entry by entry before anything is written. Names are
// kept once, each in its own folder (never a full path per entry), and the tree is bounded by
// what a real application bundle comes nowhere near (a Qt application: a few thousand entries,
// a dozen levels, paths under 300 bytes), so that no image, however it is built, makes the
// unpacker hold more than a few tens of megabytes.
namespace DiskImage {

struct ImageLimits {
  static constexpr std::size_t entries = 100'000;
  static constexpr std::size_t levels = 64;
  // macOS's own limit on a path.
  static constexpr std::size_t pathBytes = 1024;
  // The names of every entry and the targets of every link, together.
  static constexpr std::size_t nameBytes = 16 << 20;
};

class ImageTree {
 public:
  enum class Kind { folder, file, link };

  // Records the entry at `path` (relative to the volume root, already free of empty, "." and
  // ".." components). Refuses, as a damaged image, one more entry than the limits allow, a
  // path of more levels or bytes than they allow, or names beyond their total; and, as an
  // unsafe one, an entry whose name was used before or that lies beneath anything but a folder
  // recorded earlier: the unpacker would otherwise create a missing parent folder on its own, or
  // skip an entry whose name is taken and still report success.
  void add(std::string_view path, Kind kind);
  // Counts a link's target with the names, under the same limits as a path.
  void addLinkTarget(std::string_view target);
  // Refuses a hard link at `path` to anything but a file recorded earlier.
  void requireLinkableFile(std::string_view path, std::string_view target) const;

 private:
  struct Node {
    Kind kind = Kind::folder;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };
  // The entry at `path`, or nullptr when none was recorded there.
  const Node* find(std::string_view path) const;

  Node root_;
  std::size_t entries_ = 0;
  std::size_t nameBytes_ = 0;
};

}  // namespace DiskImage
