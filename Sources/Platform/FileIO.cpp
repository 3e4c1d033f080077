#include "Platform/FileIO.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIOSystem.hpp"
#include "Platform/TestSeam.hpp"

namespace Platform {
namespace {

// The errno that a test's seam gives a durable step, or 0 when it lets the step happen.
int seamFailure(Testing::FileStep step, const std::filesystem::path& first,
                const std::filesystem::path& second = {}) {
  return Testing::fileStep(step, first, second);
}

// Puts what was written to the open file or directory `fd` on stable storage, told to a test's
// seam as `step` of `recorded` first. Throws "Cannot flush file" or "Cannot flush directory" for
// `shown`.
void flushDurably(int fd, Testing::FileStep step, const std::filesystem::path& recorded,
                  const std::filesystem::path& shown) {
  int error = seamFailure(step, recorded);
  if (error == 0 && FileIOSystem::flushToStableStorage(fd) != 0) {
    error = errno;
  }
  if (error != 0) {
    throwFileError(
        step == Testing::FileStep::fileFlushed ? "Cannot flush file" : "Cannot flush directory",
        shown, error);
  }
}

}  // namespace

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

namespace {

std::filesystem::file_type typeOf(mode_t mode) {
  using std::filesystem::file_type;
  switch (mode & S_IFMT) {
    case S_IFREG:
      return file_type::regular;
    case S_IFDIR:
      return file_type::directory;
    case S_IFLNK:
      return file_type::symlink;
    case S_IFIFO:
      return file_type::fifo;
    case S_IFSOCK:
      return file_type::socket;
    case S_IFBLK:
      return file_type::block;
    case S_IFCHR:
      return file_type::character;
    default:
      return file_type::unknown;
  }
}

FileStatus statusOf(const struct stat& info) {
  FileStatus status;
  status.type = typeOf(info.st_mode);
  status.size = static_cast<std::int64_t>(info.st_size);
  status.mode = static_cast<unsigned>(info.st_mode & 07777);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  status.owner = static_cast<std::uint32_t>(info.st_uid);
  status.modified = FileIOSystem::modificationTime(info);
  return status;
}

// "." for a file named without a directory.
std::filesystem::path directoryOf(const std::filesystem::path& file) {
  auto directory = file.parent_path();
  return directory.empty() ? std::filesystem::path(".") : directory;
}

}  // namespace

FileStatus fileStatus(int fd, const std::filesystem::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    throwFileError("Cannot read file attributes", file, errno);
  }
  return statusOf(info);
}

std::optional<FileStatus> fileStatus(const std::filesystem::path& file, Links links) {
  struct stat info {};
  const int result =
      links == Links::follow ? ::stat(file.c_str(), &info) : ::lstat(file.c_str(), &info);
  if (result != 0) {
    if (errno == ENOENT || errno == ENOTDIR || (links == Links::follow && errno == ELOOP)) {
      return std::nullopt;
    }
    throwFileError("Cannot read file attributes", file, errno);
  }
  return statusOf(info);
}

std::optional<FileStatus> linkStatus(const std::filesystem::path& file) {
  return fileStatus(file, Links::refuse);
}

FileDescriptor openFile(const std::filesystem::path& file, int flags, unsigned mode) {
  FileDescriptor fd(::open(file.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd) {
    throwFileError("Cannot open file", file, errno);
  }
  return fd;
}

FileDescriptor openNoFollow(const std::filesystem::path& file, int flags, unsigned mode) {
  return openFile(file, flags | O_NOFOLLOW, mode);
}

FileDescriptor openForAppend(const std::filesystem::path& file, unsigned mode) {
  return openNoFollow(file, O_WRONLY | O_APPEND | O_CREAT, mode);
}

std::string readAll(int fd, const std::filesystem::path& file, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwFileError("Cannot read file", file, errno);
    }
    if (count == 0) {
      return bytes;
    }
    if (static_cast<std::size_t>(count) > limit - bytes.size()) {
      throwFileError("Cannot read file", file, EFBIG);
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

namespace {

// The status of the open file, which must be a regular one: EISDIR for a directory, EINVAL for
// anything else.
FileStatus regularFileStatus(int fd, const std::filesystem::path& file) {
  const auto status = fileStatus(fd, file);
  if (status.isDirectory()) {
    throwFileError("Cannot read file", file, EISDIR);
  }
  if (!status.isRegular()) {
    throwFileError("Not a regular file", file, EINVAL);
  }
  return status;
}

// O_NONBLOCK keeps a FIFO or a device planted at the name from blocking the open (a regular file
// ignores it); O_NOCTTY keeps a terminal there from becoming the controlling one.
FileDescriptor openForReading(const std::filesystem::path& file, Links links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  return links == Links::refuse ? openNoFollow(file, flags) : openFile(file, flags);
}

}  // namespace

std::string readOpenFile(int fd, const std::filesystem::path& file, std::size_t limit) {
  const auto status = regularFileStatus(fd, file);
  // A sparse file announces its size without costing its writer any space: refused before a
  // byte is read. A file that grows meanwhile is stopped by readAll at the same limit.
  if (status.size < 0 || static_cast<std::uint64_t>(status.size) > limit) {
    throwFileError("Cannot read file", file, EFBIG);
  }
  return readAll(fd, file, limit);
}

std::string readFile(const std::filesystem::path& file, std::size_t limit, Links links) {
  auto fd = openForReading(file, links);
  return readOpenFile(fd.get(), file, limit);
}

std::string readFilePrefix(const std::filesystem::path& file, std::size_t length, Links links) {
  auto fd = openForReading(file, links);
  regularFileStatus(fd.get(), file);
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t count = readAt(fd.get(), bytes.data() + filled, bytes.size() - filled,
                                     static_cast<std::int64_t>(filled), file);
    if (count == 0) {
      break;
    }
    filled += count;
  }
  bytes.resize(filled);
  return bytes;
}

std::size_t readAt(int fd, void* buffer, std::size_t length, std::int64_t offset,
                   const std::filesystem::path& file) {
  for (;;) {
    const ssize_t count = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    if (count >= 0) {
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      throwFileError("Cannot read file", file, errno);
    }
  }
}

void emptyFile(int fd, const std::filesystem::path& file) {
  // Only a file with content is truncated: on ext4, truncating even an empty file marks it to
  // be written out in full when it is closed, which stalls the end of every fresh download.
  if (fileStatus(fd, file).size != 0 && ::ftruncate(fd, 0) != 0) {
    throwFileError("Cannot truncate file", file, errno);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    throwFileError("Cannot seek in file", file, errno);
  }
}

std::int64_t seekToEnd(int fd, const std::filesystem::path& file) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    throwFileError("Cannot seek in file", file, errno);
  }
  return static_cast<std::int64_t>(end);
}

void syncFile(int fd, const std::filesystem::path& file) {
  flushDurably(fd, Testing::FileStep::fileFlushed, file, file);
}

void closeFile(FileDescriptor fd, const std::filesystem::path& file) {
  if (fd && ::close(fd.release()) != 0) {
    throwFileError("Cannot close file", file, errno);
  }
}

FileDescriptor openDirectoryNoFollow(int parent, const std::string& name,
                                     const std::string& shown) {
  FileDescriptor fd(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    throw std::system_error(errno, std::generic_category(), "Cannot open " + shown);
  }
  return fd;
}

bool isNotARealDirectory(const std::system_error& error) noexcept {
  return error.code() == std::errc::too_many_symbolic_link_levels ||
         error.code() == std::errc::not_a_directory;
}

std::vector<std::string> directoryNames(int directory, const std::string& shown) {
  auto fail = [&](int error) {
    throw std::system_error(error, std::generic_category(), "Cannot list " + shown);
  };
  int duplicate = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    fail(errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(duplicate), ::closedir);
  if (!listing) {
    const int error = errno;
    ::close(duplicate);
    fail(error);
  }
  // The duplicate shares the position: start from the first entry whatever was read before.
  ::rewinddir(listing.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
    errno = 0;
  }
  if (errno != 0) {
    fail(errno);
  }
  return names;
}

bool removeFile(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  throwFileError("Cannot remove file", file, errno);
}

void createDirectory(const std::filesystem::path& directory, unsigned mode) {
  if (::mkdir(directory.c_str(), static_cast<mode_t>(mode)) != 0) {
    throwFileError("Cannot create directory", directory, errno);
  }
}

bool removeEmptyDirectory(const std::filesystem::path& directory) {
  if (::rmdir(directory.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  throwFileError("Cannot remove directory", directory, errno);
}

bool isWritable(const std::filesystem::path& file) noexcept {
  return ::access(file.c_str(), W_OK) == 0;
}

void createDirectories(const std::filesystem::path& directory, unsigned mode) {
  std::filesystem::path partial;
  for (const auto& component : directory) {
    partial /= component;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) == 0) {
      continue;
    }
    int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(partial.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      continue;
    }
    throwFileError("Cannot create directory", partial, error);
  }
}

void setDirectoryMode(const std::filesystem::path& directory, unsigned mode) {
  const auto entry = directory.has_filename() ? directory : directory.parent_path();
  const auto name = entry.filename();
  // Everything is done relative to the parent held open, on the entry that was checked.
  auto parent = openFile(directoryOf(entry), O_RDONLY | O_DIRECTORY);
  struct stat info {};
  if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    throwFileError("Cannot read directory attributes", directory, errno);
  }
  if (S_ISLNK(info.st_mode)) {
    throwFileError("Cannot set directory permissions", directory, ELOOP);
  }
  if (!S_ISDIR(info.st_mode)) {
    throwFileError("Cannot set directory permissions", directory, ENOTDIR);
  }
  FileDescriptor fd(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      throwFileError("Cannot set directory permissions", directory, errno);
    }
    return;
  }
  if (errno != EACCES) {
    throwFileError("Cannot open directory", directory, errno);
  }
  // The owner took its own read permission away (0300, 0000): the change goes by name inside
  // the parent, and a link swapped in since the check is refused (EOPNOTSUPP), never followed.
  if (::fchmodat(parent.get(), name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0) {
    throwFileError("Cannot set directory permissions", directory,
                   errno == EOPNOTSUPP ? ELOOP : errno);
  }
}

void syncDirectory(const std::filesystem::path& directory) {
  const auto shown = directory.empty() ? std::filesystem::path(".") : directory;
  auto fd = openFile(shown, O_RDONLY | O_DIRECTORY);
  flushDurably(fd.get(), Testing::FileStep::directoryFlushed, shown, directory);
}

void rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  int error = seamFailure(Testing::FileStep::renamed, from, to);
  if (error == 0 && ::rename(from.c_str(), to.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    throw std::filesystem::filesystem_error("Cannot move", from, to,
                                            std::error_code(error, std::generic_category()));
  }
}

bool exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
  int error = seamFailure(Testing::FileStep::exchanged, first, second);
  if (error == 0 && FileIOSystem::exchangeNames(first.c_str(), second.c_str()) != 0) {
    error = errno;
  }
  if (error == 0) {
    return true;
  }
  // A file system or kernel without the call says so in one of these; macOS says ENOTSUP.
  if (error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP) {
    return false;
  }
  throw std::filesystem::filesystem_error("Cannot exchange", first, second,
                                          std::error_code(error, std::generic_category()));
}

AtomicReplacement::AtomicReplacement(const std::filesystem::path& file, unsigned mode)
    : ownDirectory_(openFile(directoryOf(file), O_RDONLY | O_DIRECTORY)),
      directory_(ownDirectory_.get()),
      name_(file.filename().string()),
      shown_(file) {
  create(mode);
}

AtomicReplacement::AtomicReplacement(int directory, const std::string& name,
                                     const std::filesystem::path& shown, unsigned mode)
    : directory_(directory), name_(name), shown_(shown) {
  create(mode);
}

void AtomicReplacement::create(unsigned mode) {
  if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos) {
    throwFileError("Cannot replace file", shown_, EINVAL);
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
    temporaryName_ = "." + name_ + "." + std::to_string(random()) + ".tmp";
    // A fresh name that nobody else holds: O_EXCL never opens an existing file or a link.
    file_.reset(::openat(directory_, temporaryName_.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_ && errno != EEXIST) {
      throwFileError("Cannot create temporary file", shown_, errno);
    }
  }
  if (!file_) {
    throwFileError("Cannot create temporary file", shown_, EEXIST);
  }
  if (::fchmod(file_.get(), static_cast<mode_t>(mode)) != 0) {
    int error = errno;
    ::unlinkat(directory_, temporaryName_.c_str(), 0);
    finished_ = true;
    throwFileError("Cannot set file mode", shown_, error);
  }
}

AtomicReplacement::~AtomicReplacement() {
  if (!finished_) {
    file_.reset();
    ::unlinkat(directory_, temporaryName_.c_str(), 0);
  }
}

void AtomicReplacement::write(std::string_view bytes) {
  writeAll(file_.get(), bytes, shown_);
}

void AtomicReplacement::commit() {
  const auto temporary = shown_.parent_path() / temporaryName_;
  flushDurably(file_.get(), Testing::FileStep::fileFlushed, temporary, shown_);
  closeFile(std::move(file_), shown_);
  int error = seamFailure(Testing::FileStep::renamed, temporary, shown_);
  if (error == 0 &&
      ::renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    throwFileError("Cannot replace file", shown_, error);
  }
  finished_ = true;
  // The rename is only durable once the directory is flushed: a journal that announces a
  // change must survive a power cut before the change is made, so this failure is reported.
  flushDurably(directory_, Testing::FileStep::directoryFlushed, shown_.parent_path(),
               shown_.parent_path());
}

void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes, unsigned mode) {
  AtomicReplacement replacement(file, mode);
  replacement.write(bytes);
  replacement.commit();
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

void removeTree(const std::filesystem::path& path) {
  const auto top = linkStatus(path);
  if (!top) {
    return;
  }
  if (top->isDirectory()) {
    // Each folder is opened up to its owner before the walk descends into it; setDirectoryMode
    // never follows a link swapped in meanwhile.
    auto openUp = [](const std::filesystem::path& folder, unsigned mode) {
      if ((mode & S_IRWXU) != S_IRWXU) {
        setDirectoryMode(folder, mode | S_IRWXU);
      }
    };
    openUp(path, top->mode);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (const auto entry = linkStatus(it->path()); entry && entry->isDirectory()) {
        openUp(it->path(), entry->mode);
      }
    }
  }
  // What still cannot be removed is reported by remove_all itself.
  std::filesystem::remove_all(path);
}

}  // namespace Platform
