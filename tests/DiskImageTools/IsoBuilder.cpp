/*
 * Builds ISO 9660 images for tests by feeding entries to libarchive, and alters finished files
 * byte for byte. writeIsoImage sets the format and its options, opens the file, sends each entry
 * as a header followed by any data, and closes the archive. patchBytes works on a file already on
 * disk, so an image has to be closed before it is patched.
 */
#include "IsoBuilder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace TalvoTest {

void writeIsoImage(const std::filesystem::path& image, const std::vector<IsoEntry>& entries,
                   bool compressed) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                 archive_write_free);
  archive* a = writer.get();
  archive_write_set_format_iso9660(a);
  // Strict Rock Ridge records each mode as given; libarchive's default would widen permissions, so
  // a file of mode 0600 would come out readable by all.
  archive_write_set_format_option(a, "iso9660", "rockridge", "strict");
  archive_write_set_format_option(a, "iso9660", "joliet", nullptr);
  if (compressed &&
      archive_write_set_format_option(a, "iso9660", "zisofs", "direct") != ARCHIVE_OK) {
    throw std::runtime_error("this libarchive cannot write zisofs");
  }
  if (archive_write_open_filename(a, image.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  for (const auto& item : entries) {
    archive_entry_clear(entry.get());
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    archive_entry_set_perm(entry.get(), item.mode);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.type) {
      case IsoEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case IsoEntry::Type::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case IsoEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.content.c_str());
        break;
      case IsoEntry::Type::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
      case IsoEntry::Type::characterDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), 0x0103);  // /dev/null's numbers
        break;
    }
    // Lets ARCHIVE_OK (0) and ARCHIVE_WARN (-20) pass, while ARCHIVE_FAILED (-25) and
    // ARCHIVE_FATAL (-30) throw.
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (item.type == IsoEntry::Type::file && !item.content.empty()) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
  }
  // libarchive lays out the ISO image on closing, once it knows every entry, so errors can first
  // appear here; the writer's deleter would drop them.
  if (archive_write_close(a) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
}

int patchBytes(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) {
    throw std::invalid_argument("a patch must keep the length");
  }
  std::string bytes;
  {
    // The inner scope closes the input before the same file is truncated for writing.
    std::ifstream stream(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  int count = 0;
  // The search resumes one byte after the last hit and so also sees bytes just written: patching
  // "aa" to "ba" in "aaa" gives "bba" and a count of 2.
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
    ++count;
  }
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return count;
}

}  // namespace TalvoTest
