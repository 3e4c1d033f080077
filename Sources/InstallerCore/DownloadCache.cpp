#include "InstallerCore/DownloadCache.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "InstallerCore/TextShapes.hpp"
#include "InstallerCore/TransferFiles.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/SystemLog.hpp"

namespace InstallerCore {
namespace {

constexpr std::chrono::seconds expiryAge{604'800};
constexpr const char* cleanupDeferred = "Installer download cache cleanup deferred: %@";

// Every name in the directory, or nothing at all when the listing fails part way: a partial
// listing is not trusted to decide anything.
std::vector<std::filesystem::path> listing(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; it != end;
       it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) {
    return {};
  }
  return entries;
}

// Removes one installed cache file; true when it is gone. Only a regular file is removed: a
// directory or a link at the name is not ours to judge and stays.
bool removeRegularFile(const std::filesystem::path& file) {
  try {
    auto status = Platform::linkStatus(file);
    if (status && !status->isRegular()) {
      return false;
    }
    if (status) {
      Platform::removeFile(file);
    }
    return true;
  } catch (const std::exception& error) {
    Platform::systemLog(cleanupDeferred, error.what());
    return false;
  }
}

}  // namespace

namespace {

// The expiry of cleanExpiredDownloads(), sparing the files named `kept` (none: nothing spared).
void removeExpired(const std::filesystem::path& directory,
                   const std::vector<std::filesystem::path>& kept) {
  const auto cutOff = std::chrono::system_clock::now() - expiryAge;
  try {
    for (const auto& entry : listing(directory)) {
      if (!TextShapes::isCachedImageName(entry.filename().string(), true)) {
        continue;
      }
      if (std::find(kept.begin(), kept.end(), entry.filename()) != kept.end()) {
        continue;
      }
      std::optional<Platform::FileStatus> status;
      try {
        status = Platform::linkStatus(entry);
      } catch (const std::exception&) {
      }
      if (!status || status->isLink()) {
        continue;  // unreadable, or a link: links are never removed, whatever their age
      }
      if (status->modified < cutOff) {
        // A failure is left for the next run; a directory at the name goes only when empty, so
        // that nothing beneath it is removed.
        try {
          if (status->isDirectory()) {
            Platform::removeEmptyDirectory(entry);
          } else {
            Platform::removeFile(entry);
          }
        } catch (const std::exception&) {
        }
      }
    }
  } catch (...) {
    // Tidying is best effort: what stays is tried again before the next download.
  }
}

}  // namespace

void cleanExpiredDownloads(const std::filesystem::path& directory) {
  removeExpired(directory, {});
}

void cleanExpiredDownloads(const std::filesystem::path& directory,
                           const std::filesystem::path& keptImage) {
  removeExpired(directory, {keptImage.filename(), validatorFile(keptImage).filename()});
}

namespace DownloadCache {

bool removeInstalledPackage(const std::filesystem::path& image) {
  const bool imageGone = removeRegularFile(image);
  auto validator = image;
  validator += ".etag";
  const bool validatorGone = removeRegularFile(validator);
  return imageGone && validatorGone;
}

bool removeDownloadedPackages(const std::filesystem::path& directory) {
  bool allGone = true;
  for (const auto& entry : listing(directory)) {
    if (TextShapes::isCachedImageName(entry.filename().string(), true)) {
      allGone = removeRegularFile(entry) && allGone;
    }
  }
  return allGone;
}

void discardImage(const std::filesystem::path& image) {
  Platform::removeFile(image);
  Platform::removeFile(validatorFile(image));
}

}  // namespace DownloadCache
}  // namespace InstallerCore
