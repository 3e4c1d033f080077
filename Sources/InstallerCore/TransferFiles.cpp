#include "InstallerCore/TransferFiles.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileDescriptor.hpp"

namespace InstallerCore {
namespace {

// Entity tags are short; anything longer than this is not one the release server sent.
constexpr std::size_t validatorLimit = 4096;

bool isUTF8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xe  ? 3
                         : (byte >> 3) == 0x1e ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    std::uint32_t point = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      point = (point << 6) | (next & 0x3f);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A value that can stand in a request header as it is: no line breaks or other controls.
bool isHeaderSafe(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path validatorFile(const std::filesystem::path& image) {
  return std::filesystem::path(image.string() + ".etag");
}

struct stat safeCacheFileStatus(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    Platform::throwFileError("Cannot read cache file attributes", file);
  }
  require(S_ISREG(status.st_mode), "Unsafe cache file");
  return status;
}

void truncateToEmpty(int fd, const std::filesystem::path& file) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    Platform::throwFileError("Cannot read cache file attributes", file);
  }
  // Only a file with content is truncated: on ext4, truncating even an empty file marks it to
  // be written out in full when it is closed, which stalls the end of every fresh download.
  if (status.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    Platform::throwFileError("Cannot truncate cache file", file);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    Platform::throwFileError("Cannot seek in cache file", file);
  }
}

void writeAll(int fd, const char* data, std::size_t length, const std::filesystem::path& file) {
  while (length > 0) {
    ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      Platform::throwFileError("Cannot write cache file", file);
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
}

std::optional<std::string> readValidator(const std::filesystem::path& validator) {
  Platform::FileDescriptor fd(
      ::open(validator.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  std::string text(validatorLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    ssize_t count = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return std::nullopt;
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  if (filled > validatorLimit || !isUTF8(text) || !isHeaderSafe(text)) {
    return std::nullopt;
  }
  return text;
}

void writeValidator(const std::filesystem::path& validator, const std::string& etag) {
  std::string pattern =
      (validator.parent_path() / ("." + validator.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file 0600 and never follows a link at the new name.
  Platform::FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) {
    Platform::throwFileError("Cannot create validator file", validator);
  }
  const std::filesystem::path temporary(name.data());
  try {
    writeAll(fd.get(), etag.data(), etag.size(), temporary);
    if (::fsync(fd.get()) != 0) {
      Platform::throwFileError("Cannot flush validator file", temporary);
    }
    if (::close(fd.release()) != 0) {
      Platform::throwFileError("Cannot close validator file", temporary);
    }
    // rename replaces whatever is at the name (a link included) without following it.
    if (::rename(temporary.c_str(), validator.c_str()) != 0) {
      Platform::throwFileError("Cannot replace validator file", validator);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace InstallerCore
