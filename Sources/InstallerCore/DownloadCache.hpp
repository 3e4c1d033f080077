#pragma once

#include <filesystem>

namespace InstallerCore {

// Removes the downloaded images and validators in `directory` that have not changed for seven
// days. Never throws and logs nothing; symbolic links are never followed or removed.
void cleanExpiredDownloads(const std::filesystem::path& directory);

namespace DownloadCache {

// Removes an installed image and its validator. True when neither remains; false (with a line
// in the system log for an error) when one could not be removed or is not a regular file.
// Never throws.
bool removeInstalledPackage(const std::filesystem::path& image);

// Removes an image found not to be the artifact (a wrong digest, or a file that cannot be part
// of it) and its validator with it: the entity tag names a file that is gone. A missing file is
// no error; throws the file-system error of a removal that failed.
void discardImage(const std::filesystem::path& image);

}  // namespace DownloadCache
}  // namespace InstallerCore
