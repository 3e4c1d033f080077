#include "InstallerCore/PendingInstallation.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "InstallerCore/TextShapes.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/URL.hpp"

namespace InstallerCore::PendingInstallation {
namespace {

constexpr const char* markerName = "pending-install";
constexpr unsigned markerMode = 0600;
// Far beyond any feed address; a larger file at the name is not a marker of ours.
constexpr std::size_t maximumMarkerSize = 64 * 1024;

// Earlier addresses of the feed and the current one: a marker written for one of the former
// still names the channel that the latter serves today.
constexpr std::array<std::string_view, 2> formerFeedPaths = {"/desktop/channel.json",
                                                             "/desktop/mac/channel.json"};
constexpr std::array<std::string_view, 2> currentFeedPaths = {"/desktop/mac/channel.json",
                                                              "/desktop/mac/latest-mac.yml"};

template <std::size_t N>
bool isOneOf(const std::string& path, const std::array<std::string_view, N>& paths) {
  for (auto candidate : paths) {
    if (path == candidate) {
      return true;
    }
  }
  return false;
}

std::optional<Platform::URL> parsedURL(const std::string& text) {
  try {
    return Platform::URL(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

bool namesSameChannel(const std::string& marker, const std::string& channelURL) {
  if (marker == channelURL) {
    return true;
  }
  auto recorded = parsedURL(marker);
  auto current = parsedURL(channelURL);
  if (!recorded || !current) {
    return false;
  }
  if (recorded->scheme() != current->scheme() || recorded->host() != current->host()) {
    return false;
  }
  // A port that is not a number reads as -1 on both sides whatever its digits were, so it can
  // never prove that two addresses meet at the same server.
  if (recorded->port() != current->port() || recorded->port() == -1) {
    return false;
  }
  return isOneOf(recorded->path(), formerFeedPaths) && isOneOf(current->path(), currentFeedPaths);
}

// Without a marker, a non-empty image left in the cache (an interrupted download, or one not yet
// removed after installing) still means that an attempt did not finish.
bool holdsDownloadedImage(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!TextShapes::isCachedImageName(entry.path().filename().string())) {
      continue;
    }
    auto status = Platform::linkStatus(entry.path());
    if (status && status->isRegular() && status->size > 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

void begin(const std::filesystem::path& directory, const std::string& channelURL) {
  const auto marker = directory / markerName;
  // A rename replaces a file or a link at the name but not a directory; whatever stands there is
  // not a marker of ours, so it goes (a link inside it is removed, never followed).
  if (auto status = Platform::linkStatus(marker); status && status->isDirectory()) {
    std::filesystem::remove_all(marker);
  }
  Platform::writeFileAtomically(marker, channelURL, markerMode);
}

bool shouldResume(const std::filesystem::path& directory, const std::string& channelURL) {
  const auto marker = directory / markerName;
  if (Platform::linkStatus(marker)) {
    const std::string text = Platform::readFile(marker, maximumMarkerSize, Platform::Links::refuse);
    if (!Platform::isValidUTF8(text)) {
      throw std::filesystem::filesystem_error(
          "Cannot read file as UTF-8 text", marker,
          std::make_error_code(std::errc::illegal_byte_sequence));
    }
    return namesSameChannel(text, channelURL);
  }
  return holdsDownloadedImage(directory);
}

void complete(const std::filesystem::path& directory) {
  // Best effort: a marker that stays only makes the next start resume, which redoes the
  // installation of the current release, so no caller needs to hear about it.
  std::error_code error;
  std::filesystem::remove_all(directory / markerName, error);
  if (error) {
    Platform::systemLog(
        "Installer pending task cleanup deferred: %@",
        std::filesystem::filesystem_error("Cannot remove file", directory / markerName, error)
            .what());
  }
}

}  // namespace InstallerCore::PendingInstallation
