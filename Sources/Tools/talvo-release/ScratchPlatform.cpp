#include "ScratchPlatform.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"

namespace fs = std::filesystem;

ScratchPlatform::ScratchPlatform(const std::optional<fs::path>& anchors,
                                 const fs::path& toolsDirectory, const std::string& osVersion) {
  const char* temporary = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(temporary && *temporary ? temporary : "/tmp") / "talvo-verify-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "Cannot create a scratch folder");
  }
  root_ = pattern;
  try {
    Platform::writeFileAtomically(root_ / "anchors.pem",
                                  anchors ? Platform::readFile(*anchors, 1 << 20) : "", 0644);
    Platform::createDirectories(root_ / "Volumes", 0755);
  } catch (...) {
    Platform::removeTree(root_);
    throw;
  }
  // The stand-in tools find their system through the environment, as every tool of this
  // process's children does; it is set for the checks only and restored afterwards.
  if (const char* previous = std::getenv("TALVO_PLATFORM_ROOT")) {
    previousRoot_ = previous;
  }
  ::setenv("TALVO_PLATFORM_ROOT", root_.c_str(), 1);

  system_ = Platform::profileAt(Platform::homeDirectory(), root_, toolsDirectory, osVersion);
  system_.applicationsDirectory = root_ / "Applications";
  system_.cachesDirectory = root_ / "Caches";
}

ScratchPlatform::~ScratchPlatform() {
  if (previousRoot_) {
    ::setenv("TALVO_PLATFORM_ROOT", previousRoot_->c_str(), 1);
  } else {
    ::unsetenv("TALVO_PLATFORM_ROOT");
  }
  try {
    Platform::removeTree(root_);
  } catch (const std::exception&) {
    // A scratch folder under the temporary directory that could not go is only clutter.
  }
}
