#include "Platform/TrustedProgram.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "Platform/BundleSeal.hpp"

namespace Platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& program, const fs::path& entry, const std::string& why) {
  throw std::system_error(
      EPERM, std::generic_category(),
      "Refusing to run " + program.string() + ": " + entry.string() + " " + why);
}

bool trustedOwner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

std::string ownerText(uid_t owner) {
  return "is owned by another user (uid " + std::to_string(owner) + ")";
}

struct stat statusOf(const fs::path& program, const fs::path& entry, bool followLink) {
  struct stat status {};
  if ((followLink ? ::stat(entry.c_str(), &status) : ::lstat(entry.c_str(), &status)) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot run " + program.string() + ": " + entry.string());
  }
  return status;
}

// Every entry of `path` from the root down: each folder (links followed, so the folder the
// path really passes through), each link itself, and the program at the end.
void checkChain(const fs::path& program, const fs::path& path) {
  fs::path entry = path.root_path();
  struct stat above = statusOf(program, entry, true);
  if (!trustedOwner(above.st_uid)) {
    refuse(program, entry, ownerText(above.st_uid));
  }
  for (auto component = std::next(path.begin()); component != path.end(); ++component) {
    if (component->empty()) {
      continue;  // a trailing separator
    }
    entry /= *component;
    const struct stat itself = statusOf(program, entry, false);
    if (!trustedOwner(itself.st_uid)) {
      refuse(program, entry, ownerText(itself.st_uid));
    }
    // Who else can replace this entry: whoever may write to the folder it lies in, unless that
    // folder is sticky (this entry's owner, checked above, is then the only one).
    const bool othersWriteAbove = (above.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWriteAbove && (above.st_mode & S_ISVTX) == 0) {
      refuse(program, entry.parent_path(), "is writable by others than its owner");
    }
    above = S_ISLNK(itself.st_mode) ? statusOf(program, entry, true) : itself;
    if (!trustedOwner(above.st_uid)) {
      refuse(program, entry, ownerText(above.st_uid));
    }
  }
  // What is not a program at all is left to the start itself to report (EACCES, ENOEXEC).
  if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(program, path, "is writable by others than its owner");
  }
}

// Nested bundles deeper than this are not applications; refusing them bounds the walk.
constexpr int maximumNesting = 16;

std::string shownEntry(const fs::path& bundle, const BundleEntry& entry) {
  return entry.path.empty() ? bundle.string() : (bundle / entry.path).string();
}

// Calls `visit(bundle, entry)` for the bundle's own folder and every entry inside it, then does
// the same inside each nested bundle, until `visit` returns false. Returns whether it never did.
template <typename Visit>
bool everyEntry(const fs::path& bundle, Visit&& visit, int nesting = 0) {
  if (nesting > maximumNesting) {
    throw std::system_error(ELOOP, std::generic_category(),
                            "Bundles nested too deeply: " + bundle.string());
  }
  const BundleTree tree = scanBundle(bundle);
  if (!visit(bundle, tree.root)) {
    return false;
  }
  for (const auto& entry : tree.entries) {
    if (!visit(bundle, entry)) {
      return false;
    }
  }
  for (const auto& entry : tree.entries) {
    if (entry.type == BundleEntry::Type::nestedBundle &&
        !everyEntry(bundle / entry.path, visit, nesting + 1)) {
      return false;
    }
  }
  return true;
}

// Whether this user may list, add to and remove from the folder `folder` (links not followed).
bool mayChange(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether this user may remove `owner`'s entry from a folder with `mode` owned by `folderOwner`,
// as far as the sticky bit goes.
bool stickyAllows(unsigned mode, uid_t folderOwner, uid_t owner) {
  const uid_t user = ::geteuid();
  return (mode & S_ISVTX) == 0 || user == 0 || folderOwner == user || owner == user;
}

}  // namespace

std::optional<std::string> bundleOpenToOthers(const fs::path& bundle) {
  std::optional<std::string> problem;
  everyEntry(bundle, [&](const fs::path& scanned, const BundleEntry& entry) {
    if (!trustedOwner(entry.owner)) {
      problem = shownEntry(scanned, entry) + " " + ownerText(entry.owner);
    } else if (entry.type != BundleEntry::Type::symlink && (entry.mode & 022) != 0) {
      problem = shownEntry(scanned, entry) + " is writable by others than its owner";
    }
    return !problem;
  });
  return problem;
}

bool mayRemoveBundle(const fs::path& bundle) {
  try {
    const fs::path folder = bundle.parent_path().empty() ? "." : bundle.parent_path();
    struct stat above {};
    struct stat itself {};
    if (::stat(folder.c_str(), &above) != 0 || ::lstat(bundle.c_str(), &itself) != 0 ||
        !mayChange(folder) || !stickyAllows(above.st_mode, above.st_uid, itself.st_uid)) {
      return false;
    }
    // Each folder of the bundle holds entries to remove; what sticky folders allow is judged by
    // their entries' owners, which the walk meets after the folder itself.
    std::map<fs::path, std::pair<unsigned, uid_t>> folders;
    return everyEntry(bundle, [&](const fs::path& scanned, const BundleEntry& entry) {
      const fs::path path = entry.path.empty() ? scanned : scanned / entry.path;
      if (!entry.path.empty() || scanned != bundle) {
        const auto holder = folders.find(path.parent_path());
        if (holder != folders.end() &&
            !stickyAllows(holder->second.first, holder->second.second, entry.owner)) {
          return false;
        }
      }
      const bool isFolder = entry.type == BundleEntry::Type::folder ||
                            entry.type == BundleEntry::Type::nestedBundle || entry.path.empty();
      if (!isFolder) {
        return true;
      }
      folders.emplace(path, std::pair<unsigned, uid_t>{entry.mode, entry.owner});
      return mayChange(path);
    });
  } catch (const std::exception&) {
    return false;
  }
}

bool othersMayReplaceEntries(const fs::path& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot look at " + directory.string());
  }
  return (status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0;
}

void requireTrustedProgram(const fs::path& program) {
  if (!program.is_absolute()) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "Not an absolute executable path: " + program.string());
  }
  const auto given = program.lexically_normal();
  checkChain(program, given);
  std::error_code error;
  const auto real = fs::canonical(given, error);
  if (error) {
    throw std::system_error(error.value(), std::generic_category(),
                            "Cannot run " + program.string());
  }
  if (real != given) {
    checkChain(program, real);
  }
}

}  // namespace Platform
