#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "CheckLog.hpp"
#include "InstallerCore/Manifest.hpp"

// The checks of one published disk image that need no configuration.
namespace ReleaseFiles {

// The file is there, a regular file, with exactly the artifact's size and SHA-512, as the
// installer's download must end. Without an artifact (no feed to compare with) the size and
// digest checks are reported as not run, under the same texts. Returns whether the file is there
// to be checked further.
bool checkDownload(const std::filesystem::path& file,
                   const std::optional<InstallerCore::Artifact>& artifact, CheckLog& log);

// Reports the checks of checkDownload as not run, for the reason given.
void notRun(const std::filesystem::path& file,
            const std::optional<InstallerCore::Artifact>& artifact, const std::string& why,
            CheckLog& log);

}  // namespace ReleaseFiles
