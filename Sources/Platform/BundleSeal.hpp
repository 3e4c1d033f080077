#pragma once

// The seal of a signed bundle (Contents/_CodeSignature/CodeResources) and the scan of a bundle's
// tree that both the signer and the checks compare it with. Used by the code-signing service and
// the signer only.

#include <cstdint>
#include <filesystem>
#include <map>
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
  std::map<std::string, NestedSeal> nested;

  // The XML property list written to CodeResources.
  std::string encode() const;
  // Throws CodeSigningError for text that is not a seal of this shape.
  static BundleSeal decode(std::string_view xml);
};

// An entry of a bundle's tree as it is on disk. The scan never follows a symbolic link, does not
// descend into nested bundles (directories named *.app, *.framework, *.bundle, *.appex, *.xpc or
// *.plugin that hold a Contents folder) and leaves out the two signature files of the bundle.
struct BundleEntry {
  enum class Type { file, symlink, nestedBundle, unsupported };
  std::string path;  // relative to the bundle, '/'-separated
  Type type = Type::file;
  std::string sha256;         // files
  std::uint32_t mode = 0;     // files
  std::string target;         // links
  bool leavesBundle = false;  // links whose target resolves outside the bundle
  std::string reason;         // unsupported entries: why
};

// The bundle's entries sorted by path. I/O failures throw std::system_error.
std::vector<BundleEntry> scanBundle(const std::filesystem::path& bundle);

// The bytes of the file at `relative` inside the bundle, opening every component without
// following links. A missing file throws std::system_error with ENOENT; anything other than a
// regular file, or a file over 64 MiB, throws CodeSigningError.
std::string readBundleFile(const std::filesystem::path& bundle, std::string_view relative);

// SHA-256 over the SHA-256 of the nested bundle's CodeResources followed by that of its
// CodeSignature, so that any change to either file breaks its parent's seal. Throws as
// readBundleFile when either file is missing.
std::string nestedSealHash(const std::filesystem::path& nestedBundle);

}  // namespace Platform
