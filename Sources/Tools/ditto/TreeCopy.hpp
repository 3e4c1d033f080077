#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

// Copies file trees as the system's copy tool does: contents, modes, owners (when run by root),
// times to the nanosecond, symbolic links as links, hard links within the tree as hard links,
// and, as asked, extended attributes, access control lists and resource forks. Every file it
// makes is created afresh through descriptors of folders it opened without following links, so
// nothing is ever written outside the destination.
namespace TreeCopy {

struct Options {
  bool resourceForks = true;       // the "com.apple.ResourceFork" attribute
  bool extendedAttributes = true;  // every other extended attribute
  bool accessControlLists = true;  // POSIX ACLs (the system.posix_acl_* attributes)
};

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Copies `source` to `destination`. A folder's contents go into `destination`, which is created
// with any missing parents, or merged into when it is already a folder; a file or link becomes
// `destination`, or goes into it when that is an existing folder. Throws Failure.
void copy(const std::filesystem::path& source, const std::filesystem::path& destination,
          const Options& options);

}  // namespace TreeCopy
