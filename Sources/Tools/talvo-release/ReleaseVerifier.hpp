#pragma once

#include <filesystem>
#include <optional>

#include "CheckLog.hpp"

// Checks a release folder (latest-mac.yml and the disk images it names) as the installer built
// for a configuration will check what it downloads, with the installer's own code.
namespace ReleaseVerifier {

struct Request {
  std::filesystem::path folder;
  std::filesystem::path configuration;  // the installer's configuration document (JSON)
  // PEM roots to trust; else anchors.pem of the platform root, as the installer's system has.
  std::optional<std::filesystem::path> anchors;
  std::filesystem::path toolsDirectory;  // where hdiutil and spctl are
};

// Reports every check to `log`; returns whether all of them passed.
bool verify(const Request& request, CheckLog& log);

}  // namespace ReleaseVerifier
