#pragma once

#include <filesystem>
#include <stdexcept>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileDescriptor.hpp"

// The single-instance lock: "installer.lock" in the private cache, an empty file held with an
// exclusive advisory lock for the life of the process (the system lets go of it when the process
// ends, however it ends).
namespace TalvoInstaller::InstanceLock {

// The lock file could not be opened (no room for another file, no access, ...); what() is the
// open's own error. It is no InstallerError and no file-system error, so the user is shown the
// generic message, as for a lock held by another installer.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Another process holds the lock.
class HeldElsewhere : public InstallerCore::InstallerError {
 public:
  HeldElsewhere() : InstallerError("Another Talvo installer is already running") {}
};

// Takes the lock in `cache` and returns its descriptor. A directory or a link at the name is no
// lock file that an installer holds, and would otherwise block every run: it is removed first
// (a directory only when empty, with rmdir; a link itself, with unlink), never a regular file,
// which another installer may hold. The file is then opened with O_CREAT|O_NOFOLLOW (0600).
// Throws HeldElsewhere when another process holds the lock, and Unavailable when the file cannot
// be opened.
Platform::FileDescriptor acquire(const std::filesystem::path& cache);

// Whether another process holds the lock in `cache` at this moment; false when the file cannot
// be opened. Never waits: the file is opened without following a link and without blocking.
bool heldElsewhere(const std::filesystem::path& cache);

}  // namespace TalvoInstaller::InstanceLock
