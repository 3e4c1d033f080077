#pragma once

#include <cstddef>
#include <filesystem>

namespace TalvoTest {

// The shape of a generated image's tree: a chain of `depth` nested folders whose names are
// `folderNameLength` bytes long, and beside them `entries` more entries in all (the chain's
// folders included), spread evenly over the chain's levels: links named `nameLength` bytes long
// (at least 8), each pointing at its own name.
struct TreeShape {
  std::size_t depth = 1;
  std::size_t folderNameLength = 8;
  std::size_t entries = 1;
  std::size_t nameLength = 8;
  // With `spread`, the links go into `spread` sibling folders at the top (of short names)
  // instead of the chain's levels: a wide tree without long paths.
  std::size_t spread = 0;
};

// Writes an image of that tree with libisofs, much as `hdiutil create` writes images (Rock
// Ridge), but with folders below the eighth level kept in place; built in memory, so that a
// tree of a hundred thousand entries costs no folder on disk.
void writeGeneratedImage(const std::filesystem::path& image, const TreeShape& shape);

}  // namespace TalvoTest
