#include "Platform/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/FileDescriptor.hpp"

namespace Platform {

void throwFileError(const std::string& operation, const std::filesystem::path& file, int error) {
  throw std::filesystem::filesystem_error(operation, file,
                                          std::error_code(error, std::generic_category()));
}

namespace {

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

}  // namespace

std::string readFile(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throwFileError("Cannot open file", file, errno);
  }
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
  // Make the rename itself durable; a failure here leaves a correct file, so it is not reported.
  FileDescriptor directoryFD(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryFD) {
    ::fsync(directoryFD.get());
  }
}

}  // namespace Platform
