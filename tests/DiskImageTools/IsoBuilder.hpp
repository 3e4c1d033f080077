#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TalvoTest {

// One entry of a hand-made ISO 9660 image.
struct IsoEntry {
  enum class Type { file, directory, symlink, fifo, characterDevice };
  std::string path;
  Type type = Type::file;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

// Writes an ISO 9660 image with Rock Ridge names straight through libarchive, bypassing every
// check of the disk-image tool, so that tests can hand it images it would never make. With
// `compressed`, files are stored zisofs-compressed (which the tool never writes).
void writeIsoImage(const std::filesystem::path& image, const std::vector<IsoEntry>& entries,
                   bool compressed = false);

// Replaces every occurrence of `from` in the file with `to` (of the same length) and returns how
// many there were: hostile names that no writer produces are made by renaming a marker.
int patchBytes(const std::filesystem::path& file, const std::string& from, const std::string& to);

}  // namespace TalvoTest
