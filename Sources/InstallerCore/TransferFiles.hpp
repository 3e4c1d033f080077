#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/FileIO.hpp"

// File steps of a transfer in file mode: the image file in the private cache and its validator.
namespace InstallerCore {

// The validator of an image: its name with ".etag" appended.
std::filesystem::path validatorFile(const std::filesystem::path& image);

// Opens the image file for reading and writing, creating it 0600 when missing, never through a
// link. Throws InstallerError("Unsafe cache file") unless what is opened is the regular file
// found at the name (a link, a directory, a pipe or a device is refused before it is opened),
// and the file-system error when it cannot be opened.
Platform::FileDescriptor openCacheFile(const std::filesystem::path& file);

// The stored entity tag, or nothing when it cannot be used: unreadable, a link, not UTF-8, too
// long, or holding control characters that could end the request header early.
std::optional<std::string> readValidator(const std::filesystem::path& validator);

// Replaces the validator whole and atomically (temporary file, fsync, rename), 0600.
void writeValidator(const std::filesystem::path& validator, const std::string& etag);

}  // namespace InstallerCore
