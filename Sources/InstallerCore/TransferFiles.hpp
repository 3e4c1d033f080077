#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// File steps of a transfer in file mode: the image file in the private cache and its validator.
namespace InstallerCore {

// The validator of an image: its name with ".etag" appended.
std::filesystem::path validatorFile(const std::filesystem::path& image);

// The attributes of `file` itself (a link is not followed). Throws the file-system error when
// they cannot be read, and InstallerError("Unsafe cache file") unless it is a regular file.
struct stat safeCacheFileStatus(const std::filesystem::path& file);

// Empties an open file and moves its position to the start; throws the file-system error.
void truncateToEmpty(int fd, const std::filesystem::path& file);

// Writes all of `data` at the current position; throws the file-system error.
void writeAll(int fd, const char* data, std::size_t length, const std::filesystem::path& file);

// The stored entity tag, or nothing when it cannot be used: unreadable, a link, not UTF-8, too
// long, or holding control characters that could end the request header early.
std::optional<std::string> readValidator(const std::filesystem::path& validator);

// Replaces the validator whole and atomically (temporary file, fsync, rename), 0600.
void writeValidator(const std::filesystem::path& validator, const std::string& etag);

}  // namespace InstallerCore
