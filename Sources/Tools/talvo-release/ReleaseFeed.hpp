#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release feed (latest-mac.yml, in electron-builder's layout) and the block maps it refers
// to by size.
namespace ReleaseFeed {

struct PublishedFile {
  std::string url;     // relative to the feed: the file's name
  std::string sha512;  // base64 of the 64-byte digest
  std::int64_t size = 0;
  std::int64_t blockMapSize = 0;
};

// How much of a file has been read so far, of how much.
using ReadProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// SHA-512 of the file, in standard base64 (88 characters), read in one pass.
std::string sha512Base64(const std::filesystem::path& file, const ReadProgress& progress = {});

// Writes FILE.blockmap beside `file` (gzip-compressed JSON: version "2" and one file entry with
// the SHA-256 of every 64 KiB block, in base64, and the blocks' sizes) and returns its size.
std::int64_t writeBlockMap(const std::filesystem::path& file, const ReadProgress& progress = {});

// The feed's text: version, files (url, sha512, size, blockMapSize), path and sha512 of the
// first file, minimumSystemVersion when given, releaseDate (UTC, milliseconds).
std::string feedText(const std::string& version, const std::vector<PublishedFile>& files,
                     const std::optional<std::string>& minimumSystemVersion, std::time_t released);

// The top-level minimumSystemVersion that a feed states (the installer itself does not read
// it), with any quotes removed; nothing when the feed states none.
std::optional<std::string> statedMinimumSystemVersion(std::string_view feedText);

}  // namespace ReleaseFeed
