#pragma once

#include <filesystem>

namespace InstallerCore {

// Removes the downloaded images and validators in `directory` that have not changed for seven
// days. Never throws and logs nothing; symbolic links are never followed or removed.
void cleanExpiredDownloads(const std::filesystem::path& directory);

// As above, but the image `keptImage` (a file of `directory`) and its validator stay whatever
// their age: they belong to the download about to start, which would otherwise fetch a complete
// or partly downloaded image again from its first byte.
void cleanExpiredDownloads(const std::filesystem::path& directory,
                           const std::filesystem::path& keptImage);

namespace DownloadCache {

// Removes an installed image and its validator. True when neither remains; false (with a line
// in the system log for an error) when one could not be removed or is not a regular file.
// Never throws.
bool removeInstalledPackage(const std::filesystem::path& image);

// Removes every downloaded image and validator in `directory`, complete or partial, of any
// release: once the current version is installed, none of them is needed, and a partial image of
// a release the publisher has since withdrawn would otherwise count as an unfinished
// installation on every run. Only regular files go; the result and the log are as for
// removeInstalledPackage(). Never throws.
bool removeDownloadedPackages(const std::filesystem::path& directory);

// Removes an image found not to be the artifact (a wrong digest, or a file that cannot be part
// of it) and its validator with it: the entity tag names a file that is gone. A missing file is
// no error; throws the file-system error of a removal that failed.
void discardImage(const std::filesystem::path& image);

}  // namespace DownloadCache
}  // namespace InstallerCore
