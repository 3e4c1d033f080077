#pragma once

#include <filesystem>

namespace Platform {

// Refuses a program that someone other than this user or root could have put in place, as sudo
// checks its secure path: the program, every folder above it (on the path as given and on its
// real path, links resolved) and every link on the way must be owned by root or by this
// process's effective user and writable by no one else. A folder that others may write to is
// accepted only when it is sticky (as /tmp is) and the entry below it on the path is owned by
// root or the user, so that no one else can rename or replace that entry. Throws
// std::system_error: EPERM naming the first entry that fails and why, EINVAL for a path that is
// not absolute, and the errno of a look that fails (ENOENT for a missing program).
void requireTrustedProgram(const std::filesystem::path& program);

}  // namespace Platform
