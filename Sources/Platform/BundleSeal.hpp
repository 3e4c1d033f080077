#pragma once

// The seal of a signed bundle (Contents/_CodeSignature/CodeResources) and the scan of a bundle's
// tree that both the signer and the checks compare it with. Used by the code-signing service and
// the signer only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

inline constexpr std::string_view codeResourcesPath = "Contents/_CodeSignature/CodeResources";
inline constexpr std::string_view codeSignaturePath = "Contents/_CodeSignature/CodeSignature";

// One sealed file or symbolic link, by its path relative to the bundle.
struct SealedItem {
  enum class Type { file, symlink };
  Type type = Type::file;
  std::string sha256;      // files: the contents' SHA-256, 32 raw bytes
  std::uint32_t mode = 0;  // files: the permission bits (st_mode & 07777)
  std::string target;      // links: the link's text, as written
};

// One nested bundle: the identifier it was signed with and the hash of its signature files.
struct NestedSeal {
  std::string identifier;
  std::string sealHash;  // 32 raw bytes, see nestedSealHash
};

struct BundleSeal {
  std::string identifier;
  std::map<std::string, SealedItem> files;
  // Every folder of the bundle but its own and the signature folder, nested bundles' folders
  // included, with its permission bits (st_mode & 07777).
  std::map<std::string, std::uint32_t> folders;
  std::map<std::string, NestedSeal> nested;

  // The XML property list written to CodeResources.
  std::string encode() const;
  // Throws CodeSigningError for text that is not a seal of this shape.
  static BundleSeal decode(std::string_view xml);
};

// An entry of a bundle's tree as it is on disk. The scan never follows a symbolic link and does
// not descend into nested bundles (directories named *.app, *.framework, *.bundle, *.appex, *.xpc
// or *.plugin that hold a Contents folder).
struct BundleEntry {
  enum class Type { file, symlink, folder, nestedBundle, unsupported };
  std::string path;  // relative to the bundle, '/'-separated; empty for the bundle's own folder
  Type type = Type::file;
  // The signature folder or one of its two files: never sealed, but held to the same
  // protections as everything else.
  bool signature = false;
  std::string sha256;        // files, when the scan was asked for digests
  std::uint32_t mode = 0;    // files, folders and nested bundles: st_mode & 07777
  std::uint32_t owner = 0;   // every entry, links included: the owning account (st_uid)
  std::uint64_t links = 0;   // files: the number of hard links to the file
  std::uint64_t device = 0;  // files: the file's device and inode, which tell hard links apart
  std::uint64_t inode = 0;
  std::string target;         // links
  bool leavesBundle = false;  // links whose target resolves outside the bundle
  std::string reason;         // unsupported entries: why
  // The first extended attribute that a signed bundle may not carry; empty when there is none.
  // On Linux one in the "security." namespace (file capabilities, say) other than the host's own
  // security label; on macOS a resource fork or Finder information.
  std::string securityAttribute;
};

struct BundleTree {
  BundleEntry root;                  // the bundle's own folder
  std::vector<BundleEntry> entries;  // everything inside, sorted by path
};

enum class ScanContents { namesOnly, withDigests };

// The bundle's tree. With namesOnly no file is opened, so that comparing the tree with a seal
// costs a listing of its folders; withDigests also hashes every file but the signature's. I/O
// failures throw std::system_error.
BundleTree scanBundle(const std::filesystem::path& bundle,
                      ScanContents contents = ScanContents::namesOnly);

// Why someone other than the bundle's owner could change the tree after it was checked, or
// nothing: an entry (the bundle's own folder and the signature's included) writable by group or
// others, one carrying a "security." attribute (such as file capabilities), or a regular file
// with more hard links than it has names in the tree.
std::optional<std::string> protectionProblem(const BundleTree& tree);

// The file at `relative` inside the bundle as it is when opened (every component without
// following links): a file entry with its digest and mode. A missing file throws
// std::system_error with ENOENT; anything other than a regular file throws CodeSigningError.
BundleEntry hashBundleFile(const std::filesystem::path& bundle, std::string_view relative);

// The bytes of the file at `relative` inside the bundle, opening every component without
// following links. A missing file throws std::system_error with ENOENT; anything other than a
// regular file, or a file over 64 MiB, throws CodeSigningError.
std::string readBundleFile(const std::filesystem::path& bundle, std::string_view relative);

// SHA-256 over the SHA-256 of the nested bundle's CodeResources followed by that of its
// CodeSignature, so that any change to either file breaks its parent's seal. Throws as
// readBundleFile when either file is missing.
std::string nestedSealHash(const std::filesystem::path& nestedBundle);

}  // namespace Platform
