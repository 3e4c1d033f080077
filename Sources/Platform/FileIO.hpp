#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace Platform {

// Throws std::filesystem::filesystem_error for `file` carrying `error` (the errno), with the
// failed operation as its text, e.g. throwFileError("Cannot open file", file).
[[noreturn]] void throwFileError(const std::string& operation, const std::filesystem::path& file,
                                 int error = errno);

// The whole content of a regular file. Throws std::filesystem::filesystem_error carrying the
// errno when it cannot be opened or read (ENOENT, EACCES, EISDIR, ...).
std::string readFile(const std::filesystem::path& file);

// Replaces `file` whole and atomically: the bytes go to a temporary file in the same directory,
// which is flushed to disk and renamed over `file`; a reader sees the old or the new content,
// never a mix. Throws std::filesystem::filesystem_error; the temporary file is removed on failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                         unsigned mode = 0644);

}  // namespace Platform
