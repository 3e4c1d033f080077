#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/URL.hpp"

namespace InstallerCore {

// The core's one error type: an English message for the log, which is also its description.
class InstallerError : public std::exception {
 public:
  explicit InstallerError(std::string message);
  const std::string& message() const noexcept;
  const char* what() const noexcept override;

 private:
  std::string message_;
};

// Throws InstallerError(message) when `condition` is false.
void require(bool condition, const std::string& message);

// The configuration embedded at build time.
struct Config {
  std::string installerVersion, channelURL, offlineURL;
  std::vector<std::string> allowedHosts;
  std::string macTeamID, bundleID;
  std::vector<std::string> windowsSignerSHA256;
  // Optional keys. `signedFeed`: the feed must carry the publisher's signature, an expiry and a
  // serial that never goes back (absent: false). `minimumReleaseVersion`: no release older than
  // this (X.Y.Z) is installed.
  bool signedFeed = false;
  std::optional<std::string> minimumReleaseVersion;

  // All seven keys required with their JSON types (null refused); unknown keys ignored; the
  // optional keys, when present, of their types too, and a minimumReleaseVersion of three
  // decimal numbers. Throws nlohmann::json::exception.
  static Config decode(std::string_view json);

  // The URL policy that admits every address the installer fetches: https exactly, a host of
  // allowedHosts character for character, no user, password or fragment, port absent or 443.
  // Returns the URL as written; throws InstallerError("Untrusted download URL") otherwise.
  Platform::URL url(std::string_view text) const;
};

// One downloadable disk image of a release.
struct Artifact {
  std::string platform, arch, appVersion, minOSVersion, url;
  std::int64_t sizeBytes = 0, installedSizeBytes = 0;
  std::string sha512;

  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// One release: its disk images in feed order.
struct Manifest {
  std::vector<Artifact> artifacts;

  // The first artifact for platform "macos" and `arch`; throws InstallerError("This Mac is not
  // supported by this release") when there is none.
  Artifact artifact(std::string_view arch) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

void to_json(nlohmann::json& json, const Artifact& artifact);
void from_json(const nlohmann::json& json, Artifact& artifact);
void to_json(nlohmann::json& json, const Manifest& manifest);
void from_json(const nlohmann::json& json, Manifest& manifest);

// -1, 0 or 1 comparing two versions of exactly three decimal numbers part by part; throws
// InstallerError("Invalid version") for anything else (a is checked before b).
int compareVersion(std::string_view a, std::string_view b);

// The release feed (latest-mac.yml) as a manifest of at most one arm64 and one x64 artifact,
// every address admitted by the configuration's URL policy. Throws InstallerError with the
// reader's message, or the JSON reader's error for a malformed double-quoted value.
Manifest readUpdateFeed(std::string_view bytes, const Config& config);

// SHA-512 of a file's contents as 128 lower-case hexadecimal digits.
std::string hashFile(const std::filesystem::path& file);

}  // namespace InstallerCore
