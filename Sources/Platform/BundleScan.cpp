/*
 * Turns a bundle's directory tree into a flat list sorted by path, with modes, owners, link
 * targets and, on request, SHA-256 digests. A Scanner keeps one descriptor of the bundle's folder
 * open throughout: walk and visit call each other down the tree, handing on open directories
 * instead of paths, while link targets are resolved against that first descriptor. The protection
 * check needs only the finished tree and does not touch the disk again. The functions for single
 * files open their file afresh, one path component at a time, and share only the low-level helpers
 * with the scan.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "Platform/BundleScanSystem.hpp"
#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

// Everything here works on descriptors opened relative to the bundle's own directory with
// O_NOFOLLOW, so that no symbolic link inside the bundle is ever followed while it is read.

namespace Platform {
namespace {

// Deleter for unique_ptr, so that the digest context is freed on the throwing paths of
// hashOpenFile too.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A seal names each file of the bundle in about two hundred bytes: 64 MiB holds a bundle of
// several hundred thousand files, and no planted file costs more memory than that.
constexpr std::size_t maximumSignatureFileSize = 64U << 20;
// Deeper trees than this are not application bundles; refusing them keeps the scan's open
// descriptors bounded.
constexpr int maximumDepth = 128;
// One link's whole resolution shares this budget, links met inside other links included; the 41st
// link met ends it.
constexpr int maximumLinkHops = 40;

// Reads errno itself, so it must be called straight after the failing call, before another one can
// replace the cause.
[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

FileDescriptor openRoot(const std::filesystem::path& bundle) {
  return openDirectoryNoFollow(AT_FDCWD, bundle.string(), bundle.string());
}

// The comparison is case-sensitive and needs at least one character before the extension:
// "Tool.app" matches, while ".app" and "Tool.APP" do not.
bool isBundleExtension(std::string_view name) {
  static constexpr std::string_view extensions[] = {".app",   ".framework", ".bundle",
                                                    ".appex", ".xpc",       ".plugin"};
  return std::any_of(std::begin(extensions), std::end(extensions), [&](std::string_view ext) {
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
  });
}

// Names that a seal can carry: valid UTF-8 without control characters.
bool isSealableName(std::string_view name) {
  for (char c : name) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would count as
    // control characters without this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return isValidUTF8(name);
}

std::string readLinkAt(int directory, const std::string& name, const std::string& shown) {
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlinkat(directory, name.c_str(), target.data(), target.size());
  if (length < 0) {
    throwErrno("Cannot read the link " + shown);
  }
  // readlinkat writes no terminating NUL; its return value is the only sign of where the target
  // ends.
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Reads from the descriptor's current position to the end in pieces of 64 KiB, so memory use does
// not grow with the file. The result is 32 raw bytes, not hexadecimal text, and the descriptor
// stays the caller's to close.
std::string hashOpenFile(int fd, const std::string& shown) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("SHA-256 failed"));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      // A signal arrived before any data was read, so nothing is lost by reading again.
      if (errno == EINTR) {
        continue;
      }
      throwErrno("Cannot read " + shown);
    }
    if (count == 0) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
      throw CodeSigningError(Crypto::opensslMessage("SHA-256 failed"));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("SHA-256 failed"));
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

// No components give an empty path, which stands for the bundle's own folder; {"Contents",
// "MacOS"} gives "Contents/MacOS".
std::string joined(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) {
    if (!path.empty()) {
      path += '/';
    }
    path += component;
  }
  return path;
}

// Resolves `target` as the kernel would from the directory `base` (components relative to the
// bundle), following links inside the bundle one component at a time. Returns nothing as soon as
// the resolution leaves the bundle, or when it cannot end (a loop), so that such a link is never
// taken to stay inside.
std::optional<std::vector<std::string>> resolveInside(int root, std::vector<std::string> base,
                                                      std::string_view target, int& hops) {
  // An absolute target counts as leaving even if it names a place within the bundle; it is not
  // compared with the bundle's location.
  if (!target.empty() && target.front() == '/') {
    return std::nullopt;
  }
  std::size_t start = 0;
  // The start moves one past each separator, so it ends at size + 1. For "a/b" the components
  // begin at 0 and 2, and the next start, 4, is beyond the size of 3. A trailing slash yields one
  // empty component, which is skipped.
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) {
      end = target.size();
    }
    std::string component(target.substr(start, end - start));
    start = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      // An empty base is the bundle's own folder, so one more step up leaves it, even if later
      // components would lead back in. From Contents/MacOS, "../.." still resolves, to the
      // bundle's folder, but "../../.." does not.
      if (base.empty()) {
        return std::nullopt;
      }
      base.pop_back();
      continue;
    }
    base.push_back(component);
    struct stat status {};
    std::string path = joined(base);
    // Every component before this one is a real directory of the bundle (links have been
    // replaced by their resolution), so this lstat looks only inside the bundle.
    if (::fstatat(root, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // a missing component is not a link; the rest resolves by name
    }
    if (S_ISLNK(status.st_mode)) {
      if (++hops > maximumLinkHops) {
        return std::nullopt;
      }
      std::string next = readLinkAt(root, path, path);
      // A link's target is relative to the folder holding the link, so the link's own name goes
      // first.
      base.pop_back();
      // The counter is passed by reference, so nested calls draw on the same budget. A link that
      // names itself therefore ends after 40 nested calls instead of recursing forever.
      auto resolved = resolveInside(root, base, next, hops);
      if (!resolved) {
        return std::nullopt;
      }
      // The remaining components go on from where the link led. With Current linking to "A",
      // "Versions/Current/Resources" becomes Versions/A and then Versions/A/Resources.
      base = std::move(*resolved);
    }
  }
  return base;
}

constexpr std::string_view signatureFolder = "Contents/_CodeSignature";
// The first attribute among a NUL-separated list of attribute names that a signed bundle may not
// carry (BundleScanSystem::isRefusedAttribute).
std::string refusedAttributeIn(std::string_view names) {
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) {
      end = names.size();
    }
    std::string_view name = names.substr(start, end - start);
    if (BundleScanSystem::isRefusedAttribute(name)) {
      return std::string(name);
    }
    start = end + 1;
  }
  return {};
}

// Lists attribute names with `list(buffer, size)` (one of BundleScanSystem's listings), growing
// the buffer while the list grows under it.
template <typename List>
std::string refusedAttributeOf(List list, const std::string& shown) {
  // The list can grow between asking for its size and reading it; ERANGE then starts another round
  // with a fresh size. After eight rounds the scan gives up, so a file that keeps changing cannot
  // hold it forever.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = list(nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) {
        return {};  // a file system without extended attributes holds none
      }
      throwErrno("Cannot list the attributes of " + shown);
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    ssize_t listed = list(names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      return refusedAttributeIn(names);
    }
    if (errno != ERANGE) {
      throwErrno("Cannot list the attributes of " + shown);
    }
  }
  throw std::system_error(EAGAIN, std::generic_category(),
                          "Changed while read: the attributes of " + shown);
}

std::string securityAttributeAt(int parent, const std::string& name, const std::string& shown) {
  return refusedAttributeOf(
      [&](char* buffer, std::size_t size) {
        return BundleScanSystem::listAttributesAt(parent, name, buffer, size);
      },
      shown);
}

std::string securityAttributeOfDescriptor(int fd, const std::string& shown) {
  return refusedAttributeOf(
      [&](char* buffer, std::size_t size) {
        return BundleScanSystem::listAttributesOf(fd, buffer, size);
      },
      shown);
}

class Scanner {
 public:
  Scanner(const std::filesystem::path& bundle, ScanContents contents)
      : root_(openRoot(bundle)), contents_(contents) {}

  // Moves the collected entries into the result, so a Scanner serves for one scan. The bundle's
  // own folder is described apart from them, with an empty path.
  BundleTree scan() {
    BundleTree tree;
    struct stat status {};
    if (::fstat(root_.get(), &status) != 0) {
      throwErrno("Cannot read the bundle");
    }
    tree.root.type = BundleEntry::Type::folder;
    tree.root.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    tree.root.owner = static_cast<std::uint32_t>(status.st_uid);
    tree.root.securityAttribute = securityAttributeOfDescriptor(root_.get(), ".");
    // walk takes ownership of the descriptor it is given, while root_ must stay open for resolving
    // links throughout the walk; hence a duplicate.
    FileDescriptor root(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (root.get() < 0) {
      throwErrno("Cannot scan the bundle");
    }
    walk(std::move(root), {}, 0);
    // Directories list their names in no fixed order. The sort compares whole paths, so a folder's
    // contents need not follow it directly: "a-b" falls between "a" and "a/b", because '-' sorts
    // before '/'.
    std::sort(entries_.begin(), entries_.end(),
              [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
    tree.entries = std::move(entries_);
    return tree;
  }

 private:
  // Each level keeps its directory open until everything below it has been visited. The bundle's
  // folder has depth 0, so a folder 129 levels down ends the whole scan with ELOOP.
  void walk(FileDescriptor directory, const std::vector<std::string>& components, int depth) {
    std::string shown = components.empty() ? std::string(".") : joined(components);
    if (depth > maximumDepth) {
      throw std::system_error(ELOOP, std::generic_category(), "Too deep: " + shown);
    }
    for (const auto& name : directoryNames(directory.get(), shown)) {
      visit(directory.get(), components, name, depth);
    }
  }

  // Records one entry and descends if it is an ordinary folder. The components are taken by value
  // because the entry's own name is appended to them.
  void visit(int parent, std::vector<std::string> components, const std::string& name, int depth) {
    components.push_back(name);
    BundleEntry entry;
    entry.path = joined(components);
    entry.signature = entry.path == codeResourcesPath || entry.path == codeSignaturePath ||
                      entry.path == signatureFolder;
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      throwErrno("Cannot read " + entry.path);
    }
    entry.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    entry.owner = static_cast<std::uint32_t>(status.st_uid);
    // Such an entry is recorded and the scan goes on, but it is neither opened nor descended into,
    // and its attributes are not listed.
    if (!isSealableName(name)) {
      entry.type = BundleEntry::Type::unsupported;
      entry.reason = "a name that is not printable UTF-8";
      entries_.push_back(std::move(entry));
      return;
    }
    entry.securityAttribute = securityAttributeAt(parent, name, entry.path);
    if (S_ISLNK(status.st_mode)) {
      entry.type = BundleEntry::Type::symlink;
      entry.mode = 0;  // a link's own mode means nothing
      entry.target = readLinkAt(parent, name, entry.path);
      int hops = 0;
      // Resolution starts from the folder that holds the link, so the link's own name is left out.
      // A dangling link whose path stays within the bundle does not count as leaving it.
      std::vector<std::string> base(components.begin(), components.end() - 1);
      entry.leavesBundle = !resolveInside(root_.get(), base, entry.target, hops).has_value();
    } else if (S_ISREG(status.st_mode)) {
      entry.type = BundleEntry::Type::file;
      entry.links = status.st_nlink;
      entry.device = status.st_dev;
      entry.inode = status.st_ino;
      if (contents_ == ScanContents::withDigests && !entry.signature) {
        hashInto(entry, parent, name);
      }
    } else if (S_ISDIR(status.st_mode)) {
      // Opened before its kind is decided, so that the test for Contents and the walk both use the
      // same directory, even if the name is replaced meanwhile.
      FileDescriptor child = openDirectoryNoFollow(parent, name, entry.path);
      struct stat contents {};
      // The extension alone is not enough: without a real Contents folder, a link not counting as
      // one, the directory is walked as an ordinary folder.
      if (isBundleExtension(name) &&
          ::fstatat(child.get(), "Contents", &contents, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(contents.st_mode)) {
        entry.type = BundleEntry::Type::nestedBundle;
        // Nothing below a nested bundle enters this tree; nestedSealHash stands for its contents.
        entries_.push_back(std::move(entry));
        return;
      }
      entry.type = BundleEntry::Type::folder;
      entries_.push_back(std::move(entry));
      walk(std::move(child), components, depth + 1);
      return;
    } else {
      entry.type = BundleEntry::Type::unsupported;
      entry.reason = "neither a file, a directory nor a link";
    }
    entries_.push_back(std::move(entry));
  }

  // The digest and mode of the file as opened, which is what was hashed.
  static void hashInto(BundleEntry& entry, int parent, const std::string& name) {
    // The name may have been replaced since visit looked at it. O_NOFOLLOW then fails on a link,
    // and O_NONBLOCK keeps a FIFO without a writer from blocking the open; the type check below
    // refuses what is not a regular file.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      throwErrno("Cannot open " + entry.path);
    }
    FileDescriptor file(fd);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
      throwErrno("Cannot read " + entry.path);
    }
    if (!S_ISREG(opened.st_mode)) {
      throw std::system_error(EAGAIN, std::generic_category(), "Changed while read: " + entry.path);
    }
    entry.mode = static_cast<std::uint32_t>(opened.st_mode & 07777);
    entry.sha256 = hashOpenFile(file.get(), entry.path);
  }

  FileDescriptor root_;
  ScanContents contents_;
  std::vector<BundleEntry> entries_;
};

// Opens the regular file at `relative` inside the bundle through real directories only.
FileDescriptor openBundleFile(const std::filesystem::path& bundle, std::string_view relative,
                              struct stat& status) {
  FileDescriptor directory = openRoot(bundle);
  std::string path(relative);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string component = path.substr(start, slash == std::string::npos ? slash : slash - start);
    // The empty component also catches a leading, doubled or trailing slash: "/a", "a//b" and "a/"
    // are all refused.
    if (component.empty() || component == "." || component == "..") {
      throw CodeSigningError("Invalid path inside a bundle: " + path);
    }
    if (slash == std::string::npos) {
      int fd = ::openat(directory.get(), component.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means that the last component is itself a link, which is a fault
        // of the bundle and not of the system.
        if (errno == ELOOP) {
          throw CodeSigningError(path + " is a link");
        }
        throwErrno("Cannot open " + path);
      }
      FileDescriptor file(fd);
      if (::fstat(file.get(), &status) != 0) {
        throwErrno("Cannot read " + path);
      }
      if (!S_ISREG(status.st_mode)) {
        throw CodeSigningError(path + " is not a regular file");
      }
      return file;
    }
    try {
      directory = openDirectoryNoFollow(directory.get(), component, path);
    } catch (const std::system_error& error) {
      if (isNotARealDirectory(error)) {
        throw CodeSigningError(path + " does not lie in real directories of the bundle");
      }
      throw;
    }
    start = slash + 1;
  }
}

}  // namespace

BundleTree scanBundle(const std::filesystem::path& bundle, ScanContents contents) {
  return Scanner(bundle, contents).scan();
}

// Goes over the entries twice, as the names of each file must all be counted before its link count
// can be judged. Problems are reported one at a time: the bundle's own folder first, then the
// entries in path order.
std::optional<std::string> protectionProblem(const BundleTree& tree) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> names;
  for (const auto& entry : tree.entries) {
    if (entry.type == BundleEntry::Type::file) {
      ++names[{entry.device, entry.inode}];
    }
  }
  auto shown = [](const BundleEntry& entry) {
    return entry.path.empty() ? std::string("the bundle's folder") : entry.path;
  };
  auto problemOf = [&](const BundleEntry& entry) -> std::optional<std::string> {
    // The mask 022 holds the write bits of group and others: 0755 passes, while 0775 leaves 020
    // and is refused.
    if (entry.type != BundleEntry::Type::symlink && (entry.mode & 022) != 0) {
      return shown(entry) + " is writable by group or others";
    }
    if (!entry.securityAttribute.empty()) {
      return shown(entry) + " carries the attribute " + entry.securityAttribute;
    }
    // A file with two links and both names in the tree passes; with three links and two names, one
    // lies elsewhere and could be used to change the contents. A name inside a nested bundle
    // counts as outside, since the scan does not list it.
    if (entry.type == BundleEntry::Type::file && entry.links > names[{entry.device, entry.inode}]) {
      return shown(entry) + " has hard links outside the bundle";
    }
    return std::nullopt;
  };
  if (auto problem = problemOf(tree.root)) {
    return problem;
  }
  for (const auto& entry : tree.entries) {
    if (auto problem = problemOf(entry)) {
      return problem;
    }
  }
  return std::nullopt;
}

// Mode, inode and digest come from the same open descriptor, so they describe one file. The owner
// and security attribute are not filled in, unlike in an entry from scanBundle.
BundleEntry hashBundleFile(const std::filesystem::path& bundle, std::string_view relative) {
  struct stat status {};
  FileDescriptor file = openBundleFile(bundle, relative, status);
  BundleEntry entry;
  entry.path = std::string(relative);
  entry.type = BundleEntry::Type::file;
  entry.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
  entry.links = status.st_nlink;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.sha256 = hashOpenFile(file.get(), entry.path);
  return entry;
}

std::string readBundleFile(const std::filesystem::path& bundle, std::string_view relative) {
  struct stat status {};
  FileDescriptor file = openBundleFile(bundle, relative, status);
  return readOpenFile(file.get(), std::string(relative), maximumSignatureFileSize);
}

std::string nestedSealHash(const std::filesystem::path& nestedBundle) {
  std::string resources = readBundleFile(nestedBundle, codeResourcesPath);
  std::string signature = readBundleFile(nestedBundle, codeSignaturePath);
  // Hashing the two digests, rather than the joined contents, keeps the boundary between the files
  // fixed: bytes moved from the end of one to the start of the other change the result.
  return Crypto::sha256(Crypto::sha256(resources) + Crypto::sha256(signature));
}

}  // namespace Platform
