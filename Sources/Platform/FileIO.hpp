#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/FileDescriptor.hpp"

// The one file layer of the installer and its tools: every open, read, write, flush and replace
// of a file goes through here, so that links, short writes, EINTR and durability are handled in
// one place.
namespace Platform {

// Throws std::filesystem::filesystem_error for `file` carrying `error` (the errno), with the
// failed operation as its text, e.g. throwFileError("Cannot open file", file).
[[noreturn]] void throwFileError(const std::string& operation, const std::filesystem::path& file,
                                 int error = errno);

// What the file system says about one file: its kind, size, permission bits and identity.
struct FileStatus {
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::int64_t size = 0;
  unsigned mode = 0;  // the permission bits (07777)
  std::uint64_t device = 0, inode = 0;
  std::uint32_t owner = 0;                         // the owner's user ID
  std::chrono::system_clock::time_point modified;  // the last change of the content

  bool isRegular() const { return type == std::filesystem::file_type::regular; }
  bool isDirectory() const { return type == std::filesystem::file_type::directory; }
  bool isLink() const { return type == std::filesystem::file_type::symlink; }
  // Whether both describe the same file (not merely equal content).
  bool sameFile(const FileStatus& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The status of the open file. Throws the file-system error for `file`.
FileStatus fileStatus(int fd, const std::filesystem::path& file);

// The status of `file` itself, a link not followed; nothing when no file is there (ENOENT,
// ENOTDIR). Throws the file-system error otherwise (EACCES, ...).
std::optional<FileStatus> linkStatus(const std::filesystem::path& file);

// Opens `file` with `flags` (O_CLOEXEC is always added), following links. Throws the
// file-system error.
FileDescriptor openFile(const std::filesystem::path& file, int flags, unsigned mode = 0600);

// Opens `file` with `flags` (O_CLOEXEC and O_NOFOLLOW are always added): a symbolic link in the
// last component fails with ELOOP instead of being followed. Throws the file-system error.
FileDescriptor openNoFollow(const std::filesystem::path& file, int flags, unsigned mode = 0600);

// Opens `file` for appending, creating it with `mode` when absent, never through a link.
FileDescriptor openForAppend(const std::filesystem::path& file, unsigned mode = 0600);

// Reads from the descriptor's position to the end, whatever the descriptor is (a pipe too). More
// than `limit` bytes fail with EFBIG, so that a runaway file cannot exhaust memory. Throws the
// file-system error for `file`. Files are read with readFile or readOpenFile.
std::string readAll(int fd, const std::filesystem::path& file,
                    std::size_t limit = std::numeric_limits<std::size_t>::max());

// Whether a read follows a symbolic link in the last component of the name.
enum class Links { follow, refuse };

// The status of `file`: of the file its links lead to, or of a link itself when links are
// refused (linkStatus). Nothing when no file is there: ENOENT, ENOTDIR, and when links are
// followed ELOOP too (a loop of links leads to no file). Throws the file-system error otherwise
// (EACCES, ...).
std::optional<FileStatus> fileStatus(const std::filesystem::path& file, Links links);

// The whole content of the regular file `file`, read so that whoever placed the file cannot hang
// the reader or exhaust its memory: the open never waits (a FIFO or a device at the name is
// opened without blocking and then refused), only a regular file is read, and at most `limit`
// bytes. Every reader of a file that anyone but the installer itself may have placed reads it
// here, with a limit fitting what it reads. Throws std::filesystem::filesystem_error for `file`
// carrying the errno: what open reports (ENOENT, EACCES, ...; ELOOP for a link when links are
// refused), EISDIR for a directory, EINVAL for anything else that is not a regular file (a FIFO,
// a socket, a device), EFBIG for a file of more than `limit` bytes (its size is checked before
// anything is read, and the read stops as soon as a file that grows meanwhile passes the limit).
std::string readFile(const std::filesystem::path& file, std::size_t limit,
                     Links links = Links::follow);

// As readFile, for a file its caller has opened itself (with O_NONBLOCK, so that the open could
// not wait): the same regular-file check and the same limit, read from the descriptor's position.
std::string readOpenFile(int fd, const std::filesystem::path& file, std::size_t limit);

// At most the first `length` bytes of the regular file `file` (fewer when it is shorter, none when
// it is empty), opened and checked as readFile opens and checks a file; a longer file is no error.
std::string readFilePrefix(const std::filesystem::path& file, std::size_t length,
                           Links links = Links::follow);

// Reads up to `length` bytes at `offset` of the open file into `buffer` without moving its
// position (pread, EINTR retried): the bytes read, fewer at the end of the file, 0 past it.
// Throws the file-system error for `file`.
std::size_t readAt(int fd, void* buffer, std::size_t length, std::int64_t offset,
                   const std::filesystem::path& file);

// Writes all of `bytes` at the descriptor's position, retrying short writes and EINTR.
// Throws the file-system error for `file` (ENOSPC, EIO, ...).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file);

// Empties the open file and moves its position to the start. Throws the file-system error.
void emptyFile(int fd, const std::filesystem::path& file);

// Moves the position to the end of the open file and returns it. Throws the file-system error.
std::int64_t seekToEnd(int fd, const std::filesystem::path& file);

// Puts the open file's content and size on stable storage: once it returns, they survive a
// power cut (on macOS this takes fcntl(F_FULLFSYNC): fsync there leaves them in the drive's
// cache). Throws the file-system error.
void syncFile(int fd, const std::filesystem::path& file);

// Closes the descriptor, reporting what close reports (a late write error on some file
// systems). The descriptor is closed either way. Throws the file-system error.
void closeFile(FileDescriptor fd, const std::filesystem::path& file);

// Starts writing `length` bytes from `offset` of the open file back to disk without waiting,
// so that a later flush has less to do. Best effort: where the system has no such request
// (macOS), or it fails, nothing happens.
void startWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept;

// Tells the system that the open file will be read once from start to end, so that it reads
// ahead further (posix_fadvise on Linux, fcntl(F_RDAHEAD) on macOS). Best effort: a failure
// changes nothing but the speed.
void adviseSequentialRead(int fd) noexcept;

// Opens the directory `name`, one component inside the open directory `parent` (or a path, with
// `parent` AT_FDCWD), never through a symbolic link: a link there fails with ELOOP, anything but
// a directory with ENOTDIR. Throws std::system_error carrying the errno, "Cannot open SHOWN".
FileDescriptor openDirectoryNoFollow(int parent, const std::string& name, const std::string& shown);
// Whether such a failure means that a link or something other than a directory is at the name
// (ELOOP, ENOTDIR) rather than that the directory could not be opened.
bool isNotARealDirectory(const std::system_error& error) noexcept;

// The names in the open directory, "." and ".." left out, in the directory's own order; read
// through a duplicate of the descriptor, so that `directory` stays open and usable. Throws
// std::system_error carrying the errno, "Cannot list SHOWN".
std::vector<std::string> directoryNames(int directory, const std::string& shown);

// Removes the file (a link itself, never its target). Returns false when nothing was there;
// throws the file-system error otherwise.
bool removeFile(const std::filesystem::path& file);

// Creates the directory `directory` with `mode` (less the umask); anything already at the name,
// a link included, fails with EEXIST. Throws the file-system error.
void createDirectory(const std::filesystem::path& directory, unsigned mode);

// Removes the empty directory `directory`. Returns false when nothing was there; throws the
// file-system error otherwise (ENOTEMPTY for one that holds anything, ENOTDIR, ...).
bool removeEmptyDirectory(const std::filesystem::path& directory);

// Whether this process may write to `file` (for a directory: create and remove names in it), by
// its permission bits and the volume's read-only state, as access(W_OK) tells. False when nothing
// is there.
bool isWritable(const std::filesystem::path& file) noexcept;

// mkdir -p where every directory created is given `mode` (less the umask). An existing directory,
// or a link to one, is accepted as it is; anything else in the way fails (EEXIST, ENOTDIR, EACCES,
// ...).
void createDirectories(const std::filesystem::path& directory, unsigned mode);

// Sets the permission bits of the directory `directory` itself, also when its current ones deny
// the owner reading or searching it. A symbolic link there fails with ELOOP and nothing is
// changed through it; anything but a directory fails with ENOTDIR.
void setDirectoryMode(const std::filesystem::path& directory, unsigned mode);

// Flushes the directory as syncFile flushes a file, so that a rename or creation inside it is
// durable.
// Throws the file-system error.
void syncDirectory(const std::filesystem::path& directory);

// Renames `from` to `to` (rename(2): what is at `to` is replaced, a link is moved, not followed).
// Throws std::filesystem::filesystem_error carrying the errno, naming both paths.
void rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Exchanges the two names at once, both of which must exist on the same volume: there is no
// moment at which either name is missing (renameat2 with RENAME_EXCHANGE on Linux, renamex_np
// with RENAME_SWAP on macOS). Returns false, having changed nothing, when the file system or the
// kernel cannot exchange names (EINVAL, ENOSYS, ENOTSUP, EOPNOTSUPP); the caller then moves
// them one by one. Throws std::filesystem::filesystem_error for any other failure.
bool exchange(const std::filesystem::path& first, const std::filesystem::path& second);

// A new version of a file, written beside it and put in its place whole. The bytes go to a
// temporary file in the same directory; commit() flushes it, renames it over the file and flushes
// the directory, so that a reader sees the old or the new content, never a mix, and the new one
// survives a power cut once commit() returns. Destroyed without commit(), it removes the
// temporary file and leaves the old file as it was. The rename replaces whatever is at the name
// (a link included) and never follows a link.
class AtomicReplacement {
 public:
  // Replaces `file`, which is given `mode` (regardless of the umask).
  explicit AtomicReplacement(const std::filesystem::path& file, unsigned mode = 0644);
  // Replaces `name` (a plain file name) inside the open directory `directory`, which must stay
  // open until commit(); `shown` names the file in errors.
  AtomicReplacement(int directory, const std::string& name, const std::filesystem::path& shown,
                    unsigned mode = 0644);
  AtomicReplacement(const AtomicReplacement&) = delete;
  AtomicReplacement& operator=(const AtomicReplacement&) = delete;
  ~AtomicReplacement();

  // The temporary file, for writers that stream into it.
  int fd() const noexcept { return file_.get(); }
  void write(std::string_view bytes);
  // Throws the file-system error; the temporary file is then removed and the old file kept.
  void commit();

 private:
  void create(unsigned mode);

  FileDescriptor ownDirectory_;
  int directory_ = -1;
  std::string name_, temporaryName_;
  std::filesystem::path shown_;
  FileDescriptor file_;
  bool finished_ = false;
};

// Replaces `file` whole and atomically with `bytes` (an AtomicReplacement written at once).
// Throws std::filesystem::filesystem_error; the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         unsigned mode = 0644);

// Removes `path` and everything below it without following any link; a directory that denies
// its owner access is opened up first, so that read-only trees (as copied from a read-only
// volume) go too. Nothing there is not an error. Throws std::filesystem::filesystem_error.
void removeTree(const std::filesystem::path& path);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each.
std::string hexEncode(std::string_view bytes);

}  // namespace Platform
