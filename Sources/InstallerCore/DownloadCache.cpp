#include "InstallerCore/DownloadCache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "InstallerCore/TransferFiles.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Regex.hpp"
#include "Platform/SystemLog.hpp"

namespace InstallerCore {
namespace {

constexpr std::chrono::seconds expiryAge{604'800};
constexpr const char* cleanupDeferred = "Installer download cache cleanup deferred: %@";

const Platform::Regex& cacheFileName() {
  static const Platform::Regex pattern(R"(^(?:[a-f0-9]{64}|[a-f0-9]{128})\.dmg(\.etag)?$)");
  return pattern;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& status) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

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
      if (!cacheFileName().search(entry.filename().string())) {
        continue;
      }
      if (std::find(kept.begin(), kept.end(), entry.filename()) != kept.end()) {
        continue;
      }
      struct stat status {};
      if (::lstat(entry.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) {
        continue;  // unreadable, or a link: links are never removed, whatever their age
      }
      if (modificationTime(status) < cutOff) {
        // A failure is left for the next run; a directory at the name goes only when empty, so
        // that nothing beneath it is removed.
        [[maybe_unused]] int removed =
            S_ISDIR(status.st_mode) ? ::rmdir(entry.c_str()) : ::unlink(entry.c_str());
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
    if (cacheFileName().search(entry.filename().string())) {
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
