#include "Platform/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "Platform/FileDescriptor.hpp"

namespace Platform {

void throwFileError(const std::string& operation, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(operation, file,
                                          std::error_code(error, std::generic_category()));
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileError("Cannot write file", file, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

FileDescriptor openNoFollow(const std::filesystem::path& file, int flags, unsigned mode) {
  FileDescriptor fd(
      ::open(file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) {
    throwFileError("Cannot open file", file, errno);
  }
  return fd;
}

FileDescriptor openForAppend(const std::filesystem::path& file, unsigned mode) {
  return openNoFollow(file, O_WRONLY | O_APPEND | O_CREAT, mode);
}

void syncDirectory(const std::filesystem::path& directory) {
  FileDescriptor fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    throwFileError("Cannot open directory", directory, errno);
  }
  if (::fsync(fd.get()) != 0) {
    throwFileError("Cannot flush directory", directory, errno);
  }
}

bool isValidUTF8(std::string_view text) {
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
    // Decoding first and bounding the value afterwards refuses overlong forms, surrogates and
    // the lead bytes F5-F7 (which can only encode values above U+10FFFF) in one place.
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xf]);
  }
  return text;
}

namespace {

std::string readOpenedFile(const FileDescriptor& fd, const std::filesystem::path& file) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throwFileError("Cannot read file", file, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    throwFileError("Cannot read file", file, EISDIR);
  }
  std::string bytes;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileError("Cannot read file", file, errno);
    }
    if (count == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

std::string readFile(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throwFileError("Cannot open file", file, errno);
  }
  return readOpenedFile(fd, file);
}

std::string readFileNoFollow(const std::filesystem::path& file) {
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; a regular file ignores it.
  return readOpenedFile(openNoFollow(file, O_RDONLY | O_NONBLOCK), file);
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
  auto directory = file.parent_path();
  std::string pattern = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) {
    throwFileError("Cannot create temporary file", file, errno);
  }
  std::filesystem::path temporary(pattern);
  try {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      throwFileError("Cannot set file mode", temporary, errno);
    }
    writeAll(fd.get(), bytes, temporary);
    if (::fsync(fd.get()) != 0) {
      throwFileError("Cannot flush file", temporary, errno);
    }
    int fdNumber = fd.release();
    if (::close(fdNumber) != 0) {
      throwFileError("Cannot write file", temporary, errno);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
      throwFileError("Cannot replace file", file, errno);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename is only durable once the directory is flushed: a journal that announces a
  // change must survive a power cut before the change is made, so this failure is reported.
  syncDirectory(directory);
}

}  // namespace Platform
