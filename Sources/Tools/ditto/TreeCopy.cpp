/*
 * Copies a tree depth first through open folder descriptors. copy opens the two top folders, or
 * the parent folders of a single file, link or pipe, and hands them to a Copier. There copyEntry
 * picks a method by file type, and copyDirectory comes back through copyContents for each level
 * below. Files and folders are created with narrow permissions, filled, and only then given their
 * attributes, owner, mode and times, in that order. A Failure stops the copy where it is, and what
 * was already made stays in place.
 */
#include "TreeCopy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

namespace TreeCopy {
namespace {

namespace fs = std::filesystem;
using Platform::FileDescriptor;

// Takes the error number as an argument because it comes from errno in some callers and from a
// caught std::system_error in others.
[[noreturn]] void fail(const std::string& what, int error) {
  throw Failure(what + ": " + std::strerror(error));
}

// The names in a folder, in a fixed order, "." and ".." left out.
std::vector<std::string> list(int directoryFD, const std::string& shown) {
  std::vector<std::string> names;
  try {
    names = Platform::directoryNames(directoryFD, shown);
  } catch (const std::system_error& error) {
    fail("cannot read " + shown, error.code().value());
  }
  // Folders give their names in an order that depends on the file system. Sorting also settles
  // which name of a hard-linked file is copied first and which ones become links to it.
  std::sort(names.begin(), names.end());
  return names;
}

// Both ways of copying use and advance the descriptors' own offsets, so when the first one gives
// up, the buffered loop goes on at the same place in both files.
void copyData(int from, int to, const std::string& shown) {
  bool ranged = true;
  std::vector<char> buffer;
  for (;;) {
    if (ranged) {
      // One call moves at most 1 GiB and may move less, so a short count is no error: a file of
      // 2.5 GiB takes at least three calls, and a further one that returns 0 ends the loop.
      ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (copied > 0) {
        continue;
      }
      if (copied == 0) {
        return;
      }
      if (errno == EINTR) {
        continue;
      }
      // These four errors say that the call does not work for this pair of files. Others, such as
      // a full disk, would strike the buffered loop too and end the copy at once.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
        fail("cannot copy " + shown, errno);
      }
      ranged = false;  // not between these file systems: copy through a buffer
      buffer.resize(1 << 20);
    }
    ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      fail("cannot read " + shown, errno);
    }
    if (count == 0) {
      return;
    }
    try {
      Platform::writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(count)),
                         shown);
    } catch (const std::system_error& error) {
      fail("cannot write the copy of " + shown, error.code().value());
    }
  }
}

// Holds the state of one copy. The hard-link table is only meaningful together with one
// destination root, so a Copier must not be reused for another destination.
class Copier {
 public:
  // Giving a file to another owner normally takes root, so for other users the owner steps are
  // skipped and the copies belong to whoever runs the tool.
  explicit Copier(const Options& options) : options_(options), root_(::geteuid() == 0) {}

  // The descriptor is borrowed, not closed here: it must be set before copyContents runs and stay
  // open until that returns.
  void setDestinationRoot(int fd) { destinationRoot_ = fd; }

  // Copies the entry `name` of `sourceDirectory` to `destinationName` in `destinationDirectory`;
  // `relative` is its path below the destination root (for hard links), `shown` its source path.
  void copyEntry(int sourceDirectory, const std::string& name, int destinationDirectory,
                 const std::string& destinationName, const std::string& relative,
                 const std::string& shown) {
    struct stat info {};
    // Not following links makes a link show up as S_IFLNK, so it is copied as a link and its
    // target is left alone.
    if (::fstatat(sourceDirectory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("cannot read " + shown, errno);
    }
    switch (info.st_mode & S_IFMT) {
      case S_IFDIR:
        copyDirectory(sourceDirectory, name, info, destinationDirectory, destinationName, relative,
                      shown);
        break;
      case S_IFREG:
        copyFile(sourceDirectory, name, info, destinationDirectory, destinationName, relative,
                 shown);
        break;
      case S_IFLNK:
        copyLink(sourceDirectory, name, info, destinationDirectory, destinationName, shown);
        break;
      case S_IFIFO:
        // The pipe is created by name and never opened, since opening one for reading would wait
        // for a writer.
        makeRoom(destinationDirectory, destinationName, false, shown);
        if (::mkfifoat(destinationDirectory, destinationName.c_str(), 0600) != 0) {
          fail("cannot copy " + shown, errno);
        }
        finishByName(destinationDirectory, destinationName, info, shown);
        break;
      default:
        throw Failure(shown + " is a device or socket and cannot be copied");
    }
  }

  // Copies what `source` holds into `destination` (both open folders) and then `source`'s own
  // attributes, owner, mode and times onto `destination`.
  void copyContents(int source, const struct stat& info, int destination,
                    const std::string& relative, const std::string& shown) {
    // The test for an empty `relative` avoids a leading slash: "lib" at the top gives "lib" and
    // then "lib/a". With "/lib" linkat would ignore the root descriptor and start at the root of
    // the file system.
    for (const auto& name : list(source, shown)) {
      copyEntry(source, name, destination, name, relative.empty() ? name : relative + "/" + name,
                shown + "/" + name);
    }
    // Must follow the loop, because each entry created in the folder changes its modification
    // time.
    finish(source, destination, info, true, shown);
  }

  // Opens a folder without following a link, for reading or as a place to create entries in.
  static FileDescriptor openFolder(int at, const std::string& name, const std::string& shown) {
    // O_NOFOLLOW covers the last component only. That is enough for the single names used inside
    // the tree; in a longer path given by the user, links in earlier components are followed.
    FileDescriptor fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      fail("cannot open the folder " + shown, errno);
    }
    return fd;
  }

 private:
  // Clears the way for a new entry: an existing entry of the same name is removed, unless both
  // are folders, which are merged (returns true then).
  bool makeRoom(int directory, const std::string& name, bool folder, const std::string& shown) {
    // Four cases: nothing there returns false; a folder meeting a folder returns true; a folder in
    // the way of anything else is a Failure, so a whole tree is never deleted here; anything else
    // is removed and returns false.
    struct stat existing {};
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        return false;
      }
      fail("cannot replace the copy of " + shown, errno);
    }
    if (S_ISDIR(existing.st_mode)) {
      if (folder) {
        return true;
      }
      throw Failure("cannot replace a folder with " + shown);
    }
    // Removes the name only. Writing into the old entry instead would change a link's target, or a
    // file that has other hard links.
    if (::unlinkat(directory, name.c_str(), 0) != 0) {
      fail("cannot replace the copy of " + shown, errno);
    }
    return false;
  }

  void copyDirectory(int sourceDirectory, const std::string& name, const struct stat& info,
                     int destinationDirectory, const std::string& destinationName,
                     const std::string& relative, const std::string& shown) {
    FileDescriptor source = openFolder(sourceDirectory, name, shown);
    // A merged folder makes makeRoom return true, which skips mkdirat. A new one starts as 0700,
    // so other users cannot look in until finish sets the final mode.
    if (!makeRoom(destinationDirectory, destinationName, true, shown) &&
        ::mkdirat(destinationDirectory, destinationName.c_str(), 0700) != 0) {
      fail("cannot create the copy of " + shown, errno);
    }
    FileDescriptor destination = openFolder(destinationDirectory, destinationName, shown);
    copyContents(source.get(), info, destination.get(), relative, shown);
  }

  void copyFile(int sourceDirectory, const std::string& name, const struct stat& info,
                int destinationDirectory, const std::string& destinationName,
                const std::string& relative, const std::string& shown) {
    makeRoom(destinationDirectory, destinationName, false, shown);
    // Inode numbers are unique within one file system only, and a tree may span several, so the
    // device is part of the key.
    const auto identity = std::make_pair(info.st_dev, info.st_ino);
    // For names x and y of one file, x is copied and recorded at the end of this method; y finds
    // that record, is linked to the copy of x and returns early. It needs no finish, as both names
    // share data, owner, mode and times.
    if (info.st_nlink > 1 && destinationRoot_ >= 0) {
      if (auto first = hardLinks_.find(identity); first != hardLinks_.end()) {
        // The recorded path starts at the destination root, because the folder that holds the
        // first copy may already be closed.
        if (::linkat(destinationRoot_, first->second.c_str(), destinationDirectory,
                     destinationName.c_str(), 0) != 0) {
          fail("cannot link the copy of " + shown, errno);
        }
        return;
      }
    }
    FileDescriptor source(
        ::openat(sourceDirectory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (!source || ::fstat(source.get(), &opened) != 0) {
      fail("cannot read " + shown, errno);
    }
    // The name may have been given to another file since fstatat looked at it. From here on
    // `opened` is used for mode and times, so they belong to the file whose data is read.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino) {
      throw Failure(shown + " changed while it was copied");
    }
    // makeRoom has just freed the name, so with O_EXCL an entry that appears in between makes this
    // fail instead of being written to. Mode 0600 keeps the data private until finish.
    FileDescriptor destination(::openat(destinationDirectory, destinationName.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                        0600));
    if (!destination) {
      fail("cannot create the copy of " + shown, errno);
    }
    copyData(source.get(), destination.get(), shown);
    // Comes after the data, since writing would change the modification time and can clear set-ID
    // bits.
    finish(source.get(), destination.get(), opened, false, shown);
    // Closed by hand because some file systems report a failed write only at this point. release
    // gives up ownership first, so the descriptor is not closed twice.
    if (::close(destination.release()) != 0) {
      fail("cannot write the copy of " + shown, errno);
    }
    if (info.st_nlink > 1 && destinationRoot_ >= 0) {
      hardLinks_.emplace(identity, relative);
    }
  }

  void copyLink(int sourceDirectory, const std::string& name, const struct stat& info,
                int destinationDirectory, const std::string& destinationName,
                const std::string& shown) {
    // readlinkat cuts a long target short without an error, so one spare byte is offered. For
    // "lib/a" st_size is 5 and the buffer 6: a length of 5 is complete, while 6 means that the
    // target has grown.
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t length = ::readlinkat(sourceDirectory, name.c_str(), target.data(), target.size());
    if (length < 0) {
      fail("cannot read the link " + shown, errno);
    }
    if (static_cast<std::size_t>(length) >= target.size()) {
      throw Failure(shown + " changed while it was copied");
    }
    target.resize(static_cast<std::size_t>(length));
    // The target has been read by now, so a link that cannot be read leaves the old entry in
    // place.
    makeRoom(destinationDirectory, destinationName, false, shown);
    // The target text is kept as it is: a relative link within the tree leads to the copy, an
    // absolute one still to the original place.
    if (::symlinkat(target.c_str(), destinationDirectory, destinationName.c_str()) != 0) {
      fail("cannot create the copy of " + shown, errno);
    }
    finishByName(destinationDirectory, destinationName, info, shown);
  }

  // Owner and times for entries that cannot be opened (links, pipes); a pipe's mode too.
  void finishByName(int directory, const std::string& name, const struct stat& info,
                    const std::string& shown) {
    if (root_ &&
        ::fchownat(directory, name.c_str(), info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("cannot set the owner of the copy of " + shown, errno);
    }
    // With flag 0 fchmodat follows links and would change the target's mode, so this is limited to
    // pipes.
    if (S_ISFIFO(info.st_mode) &&
        ::fchmodat(directory, name.c_str(), info.st_mode & 07777, 0) != 0) {
      fail("cannot set the mode of the copy of " + shown, errno);
    }
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(directory, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("cannot set the times of the copy of " + shown, errno);
    }
  }

  // Attributes go first, while the temporary mode still lets the owner write: a user without
  // privileges cannot set user attributes on a file that is already 0444. An access ACL can change
  // the permission bits, which is another reason for the mode to follow.
  void finish(int source, int destination, const struct stat& info, bool folder,
              const std::string& shown) {
    copyAttributes(source, destination, shown);
    // The owner first: changing it clears the set-ID bits that the mode then restores.
    if (root_ && ::fchown(destination, info.st_uid, info.st_gid) != 0) {
      fail("cannot set the owner of the copy of " + shown, errno);
    }
    // A copied folder stays the owner's to change, even when it comes from a read-only volume,
    // so that the copy can be moved, updated and removed like any other folder.
    mode_t mode = info.st_mode & 07777;
    // A source folder of 0555 becomes 0755; a file of 0444 stays 0444.
    if (folder) {
      mode |= S_IRWXU;
    }
    if (::fchmod(destination, mode) != 0) {
      fail("cannot set the mode of the copy of " + shown, errno);
    }
    // `info` was taken before the contents were read, so the access time is the one the source had
    // before this copy touched it.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(destination, times) != 0) {
      fail("cannot set the times of the copy of " + shown, errno);
    }
  }

  enum class Kind { resourceFork, accessControlList, other };

  // The resource fork is matched by its whole name, ACLs by how the name starts: rfind with
  // position 0 can match only at the beginning, which takes in both system.posix_acl_access and
  // system.posix_acl_default.
  static Kind kindOf(const std::string& name) {
    if (name == "user.com.apple.ResourceFork" || name == "com.apple.ResourceFork") {
      return Kind::resourceFork;
    }
    if (name.rfind("system.posix_acl_", 0) == 0) {
      return Kind::accessControlList;
    }
    return Kind::other;
  }

  bool wanted(Kind kind) const {
    switch (kind) {
      case Kind::resourceFork:
        return options_.resourceForks;
      case Kind::accessControlList:
        return options_.accessControlLists;
      default:
        return options_.extendedAttributes;
    }
  }

  void copyAttributes(int source, int destination, const std::string& shown) {
    if (!options_.resourceForks && !options_.extendedAttributes && !options_.accessControlLists) {
      return;
    }
    std::vector<char> names;
    for (;;) {
      // The first call asks for the size, the second fetches the names. If the list grew in
      // between, the second gives ERANGE and the loop asks again; if it shrank, the buffer is cut
      // to what was returned.
      ssize_t size = ::flistxattr(source, nullptr, 0);
      if (size < 0) {
        if (errno == ENOTSUP) {
          return;  // the source's file system has none
        }
        fail("cannot read the attributes of " + shown, errno);
      }
      names.resize(static_cast<std::size_t>(size));
      size = ::flistxattr(source, names.data(), names.size());
      if (size >= 0) {
        names.resize(static_cast<std::size_t>(size));
        break;
      }
      if (errno != ERANGE) {
        fail("cannot read the attributes of " + shown, errno);
      }
    }
    std::vector<char> value;
    for (std::size_t start = 0; start < names.size();) {
      // The list is a run of names that each end in a zero byte. For user.a and user.bc it is 15
      // bytes long, and start goes 0, 7, 15.
      std::string name(names.data() + start);
      start += name.size() + 1;
      if (name.empty() || !wanted(kindOf(name))) {
        continue;
      }
      ssize_t size = ::fgetxattr(source, name.c_str(), nullptr, 0);
      if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        size = ::fgetxattr(source, name.c_str(), value.data(), value.size());
      }
      if (size < 0) {
        if (errno == ENODATA) {
          continue;  // removed meanwhile
        }
        fail("cannot read the attribute " + name + " of " + shown, errno);
      }
      // Flag 0 creates or replaces, which a merge into an existing folder needs. Attributes that
      // only the destination has are left there.
      if (::fsetxattr(destination, name.c_str(), value.data(), static_cast<std::size_t>(size), 0) !=
          0) {
        // A destination that cannot hold an attribute, or a namespace kept for the system
        // (trusted.*, security.*), leaves that attribute behind, as copying to such a volume
        // does on any system.
        const bool userNamespace = name.rfind("user.", 0) == 0;
        if (errno == ENOTSUP || (!userNamespace && errno == EPERM)) {
          continue;
        }
        fail("cannot set the attribute " + name + " on the copy of " + shown, errno);
      }
    }
  }

  Options options_;
  bool root_;
  // Stays -1 when a single entry is copied, which turns the hard-link table off.
  int destinationRoot_ = -1;
  // Device and inode of a source file, mapped to the path of its first copy below the destination
  // root.
  std::map<std::pair<dev_t, ino_t>, std::string> hardLinks_;
};

// Compares whole components: "/a/b" is within "/a", but "/ab" is not, though its text starts the
// same. Equal paths count as within.
bool isWithin(const fs::path& inner, const fs::path& outer) {
  auto [mismatch, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch == outer.end();
}

void createParents(const fs::path& directory) {
  if (directory.empty()) {
    return;
  }
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) {
    throw Failure("cannot create " + directory.string() + ": " + error.message());
  }
}

}  // namespace

// lstat keeps a link given as the source a link, even when it leads to a folder.
void copy(const fs::path& source, const fs::path& destination, const Options& options) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    fail("cannot read " + source.string(), errno);
  }
  Copier copier(options);
  if (S_ISDIR(info.st_mode)) {
    std::error_code error;
    // Resolving links exposes a destination that leads back into the source by another route; the
    // weak form allows for one that does not exist yet. Without the check the copy would keep
    // finding folders it had just made.
    auto sourcePath = fs::weakly_canonical(fs::absolute(source), error);
    auto destinationPath = fs::weakly_canonical(fs::absolute(destination), error);
    if (isWithin(destinationPath, sourcePath)) {
      throw Failure("cannot copy " + source.string() + " into itself");
    }
    createParents(fs::absolute(destination).parent_path());
    // EEXIST is let through for merging. If the existing entry is not a folder, or is a link, the
    // open below refuses it.
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
      fail("cannot create " + destination.string(), errno);
    }
    FileDescriptor sourceFD = Copier::openFolder(AT_FDCWD, source.string(), source.string());
    FileDescriptor destinationFD(
        ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!destinationFD) {
      fail("cannot copy into " + destination.string() + " (not a folder)", errno);
    }
    copier.setDestinationRoot(destinationFD.get());
    copier.copyContents(sourceFD.get(), info, destinationFD.get(), "", source.string());
    return;
  }

  // A single file, link or pipe: into an existing folder, or as the destination itself.
  auto sourceParent = fs::absolute(source).parent_path();
  auto sourceName = fs::absolute(source).filename().string();
  fs::path destinationFolder;
  std::string destinationName;
  struct stat existing {};
  // lstat again, so a link to a folder is not taken for a folder: the link itself is replaced.
  // Copying note.txt to an existing folder out gives out/note.txt; when out is missing, the copy
  // is named out.
  if (::lstat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    destinationFolder = destination;
    destinationName = sourceName;
  } else {
    destinationFolder = fs::absolute(destination).parent_path();
    destinationName = fs::absolute(destination).filename().string();
    createParents(destinationFolder);
  }
  // Unlike openFolder these calls follow links, as the user may well name a parent folder through
  // one.
  FileDescriptor sourceFolderFD(::open(sourceParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileDescriptor destinationFolderFD(
      ::open(destinationFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sourceFolderFD || !destinationFolderFD) {
    fail("cannot copy " + source.string() + " to " + destination.string(), errno);
  }
  copier.copyEntry(sourceFolderFD.get(), sourceName, destinationFolderFD.get(), destinationName,
                   destinationName, source.string());
}

}  // namespace TreeCopy
