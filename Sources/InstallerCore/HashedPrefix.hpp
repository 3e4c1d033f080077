#pragma once

#include <cstdint>
#include <filesystem>

#include "InstallerCore/Sha512.hpp"

namespace InstallerCore {

// A file's first `length` bytes and their running digest: what the downloader learned when it
// hashed a file it found, which the download that continues the file takes up instead of
// reading those bytes again.
struct HashedPrefix {
  std::int64_t length = 0;
  Sha512 digest;
};

// Hashes the whole file as hashFile does (never through a link), keeping the running digest.
HashedPrefix hashFileContents(const std::filesystem::path& file);

}  // namespace InstallerCore
