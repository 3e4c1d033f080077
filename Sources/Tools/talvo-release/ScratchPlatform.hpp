#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/System.hpp"

// A stand-in system of its own for checking a release: a fresh platform root holding only the
// given anchors (anchors.pem, empty without any) and an empty Volumes/, used by the tools this
// process starts (hdiutil mounts there, spctl trusts those anchors), so that checking touches none
// of the publisher's own volumes or trust. The host profile runs the given tools and reports the
// given system version. Everything goes when the object does, and the platform root of the process
// is put back.
class ScratchPlatform {
 public:
  ScratchPlatform(const std::optional<std::filesystem::path>& anchors,
                  const std::filesystem::path& toolsDirectory, const std::string& osVersion);
  ~ScratchPlatform();
  ScratchPlatform(const ScratchPlatform&) = delete;
  ScratchPlatform& operator=(const ScratchPlatform&) = delete;

  const Platform::System& system() const { return system_; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> previousRoot_;
  Platform::System system_;
};
