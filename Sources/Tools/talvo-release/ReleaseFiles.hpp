#pragma once

#include <filesystem>

#include "CheckLog.hpp"
#include "InstallerCore/Manifest.hpp"

// The checks of one published disk image that need no configuration.
namespace ReleaseFiles {

// The file is there with exactly the artifact's size and SHA-512, as the installer's download
// must end. Returns whether all of that holds.
bool checkDownload(const std::filesystem::path& file, const InstallerCore::Artifact& artifact,
                   CheckLog& log);

}  // namespace ReleaseFiles
