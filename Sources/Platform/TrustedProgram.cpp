#include "Platform/TrustedProgram.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace Platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& program, const fs::path& entry, const std::string& why) {
  throw std::system_error(
      EPERM, std::generic_category(),
      "Refusing to run " + program.string() + ": " + entry.string() + " " + why);
}

bool trustedOwner(uid_t owner) {
  return owner == 0 || owner == ::geteuid();
}

std::string ownerText(uid_t owner) {
  return "is owned by another user (uid " + std::to_string(owner) + ")";
}

struct stat statusOf(const fs::path& program, const fs::path& entry, bool followLink) {
  struct stat status {};
  if ((followLink ? ::stat(entry.c_str(), &status) : ::lstat(entry.c_str(), &status)) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot run " + program.string() + ": " + entry.string());
  }
  return status;
}

// Every entry of `path` from the root down: each folder (links followed, so the folder the
// path really passes through), each link itself, and the program at the end.
void checkChain(const fs::path& program, const fs::path& path) {
  fs::path entry = path.root_path();
  struct stat above = statusOf(program, entry, true);
  if (!trustedOwner(above.st_uid)) {
    refuse(program, entry, ownerText(above.st_uid));
  }
  for (auto component = std::next(path.begin()); component != path.end(); ++component) {
    if (component->empty()) {
      continue;  // a trailing separator
    }
    entry /= *component;
    const struct stat itself = statusOf(program, entry, false);
    if (!trustedOwner(itself.st_uid)) {
      refuse(program, entry, ownerText(itself.st_uid));
    }
    // Who else can replace this entry: whoever may write to the folder it lies in, unless that
    // folder is sticky (this entry's owner, checked above, is then the only one).
    const bool othersWriteAbove = (above.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWriteAbove && (above.st_mode & S_ISVTX) == 0) {
      refuse(program, entry.parent_path(), "is writable by others than its owner");
    }
    above = S_ISLNK(itself.st_mode) ? statusOf(program, entry, true) : itself;
    if (!trustedOwner(above.st_uid)) {
      refuse(program, entry, ownerText(above.st_uid));
    }
  }
  // What is not a program at all is left to the start itself to report (EACCES, ENOEXEC).
  if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refuse(program, path, "is writable by others than its owner");
  }
}

}  // namespace

void requireTrustedProgram(const fs::path& program) {
  if (!program.is_absolute()) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "Not an absolute executable path: " + program.string());
  }
  const auto given = program.lexically_normal();
  checkChain(program, given);
  std::error_code error;
  const auto real = fs::canonical(given, error);
  if (error) {
    throw std::system_error(error.value(), std::generic_category(),
                            "Cannot run " + program.string());
  }
  if (real != given) {
    checkChain(program, real);
  }
}

}  // namespace Platform
