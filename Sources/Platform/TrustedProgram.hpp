#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// Why an account other than this user and root could change the application bundle at `bundle`
// after it was checked: the first entry of it (the bundle's own folder, everything inside and the
// insides of nested bundles, no link followed) that is owned by another account, or, links aside,
// writable by group or others. Nothing when no one else could. Throws std::system_error when the
// bundle cannot be read (ENOENT when nothing is there, ENOTDIR or ELOOP for no real folder).
std::optional<std::string> bundleOpenToOthers(const std::filesystem::path& bundle);

// Whether this user may take the bundle at `bundle` out of its folder and remove everything in it:
// the folder holding it and every folder of the bundle grant this user reading, writing and
// searching, and in a sticky one this user is root or owns the folder or the entry. False also
// when the bundle cannot be read.
bool mayRemoveBundle(const std::filesystem::path& bundle);

// Whether accounts other than its owner may rename, remove or replace what the folder `directory`
// (a link to it followed) holds: it is writable by others and not sticky. A folder only its owner
// and group may write to, as macOS's /Applications, is not. Throws std::system_error when the
// folder cannot be looked at.
bool othersMayReplaceEntries(const std::filesystem::path& directory);

}  // namespace Platform
