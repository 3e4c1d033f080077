#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/FileDescriptor.hpp"

namespace Platform {

// Throws std::filesystem::filesystem_error for `file` carrying `error` (the errno), with the
// failed operation as its text, e.g. throwFileError("Cannot open file", file).
[[noreturn]] void throwFileError(const std::string& operation, const std::filesystem::path& file,
                                 int error = errno);

// The whole content of a regular file. Throws std::filesystem::filesystem_error carrying the
// errno when it cannot be opened or read (ENOENT, EACCES, EISDIR, ...).
std::string readFile(const std::filesystem::path& file);

// As readFile, but a symbolic link in the last component is never followed: it fails with ELOOP.
std::string readFileNoFollow(const std::filesystem::path& file);

// Replaces `file` whole and atomically: the bytes go to a temporary file in the same directory,
// which is flushed to disk and renamed over `file`; a reader sees the old or the new content,
// never a mix. Throws std::filesystem::filesystem_error; the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         unsigned mode = 0644);

// Opens `file` with `flags` (O_CLOEXEC and O_NOFOLLOW are always added): a symbolic link in the
// last component fails with ELOOP instead of being followed. Throws the file-system error.
FileDescriptor openNoFollow(const std::filesystem::path& file, int flags, unsigned mode = 0600);

// Opens `file` for appending, creating it with `mode` when absent, never through a link.
FileDescriptor openForAppend(const std::filesystem::path& file, unsigned mode = 0600);

// Writes all of `bytes` at the descriptor's position, retrying short writes and EINTR.
// Throws the file-system error for `file` (ENOSPC, EIO, ...).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& file);

// Flushes the directory holding `file`, so that a rename or creation inside it is durable.
// Throws the file-system error.
void syncDirectory(const std::filesystem::path& directory);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isValidUTF8(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each.
std::string hexEncode(std::string_view bytes);

}  // namespace Platform
