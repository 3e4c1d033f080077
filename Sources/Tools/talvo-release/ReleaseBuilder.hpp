#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BuildProgress.hpp"

// Builds a signed release of an application bundle: one disk image per architecture, each with
// a copy of the bundle whose executable is a universal file holding that architecture's slice,
// plus the release feed. The input bundle is never changed; failures throw with a message meant
// for the publisher, and leave no partial output behind. Before anything is moved into the
// output folder, what was written is checked as the installer will check it, as far as no
// configuration is needed (feed, sizes, digests, signatures, identifier, version, architecture).
namespace ReleaseBuilder {

struct Request {
  std::filesystem::path app;
  std::string version;  // X.Y.Z
  std::string bundleID;
  // leaf.key, leaf.pem, chain.pem; root.pem, when there, anchors the self-check (else the host's
  // anchors do)
  std::filesystem::path identity;
  std::filesystem::path output;
  std::optional<std::string> minimumSystemVersion;  // X.Y or X.Y.Z
  std::vector<std::string> architectures{"arm64", "x64"};
  std::filesystem::path toolsDirectory;  // where hdiutil and lipo are
  // Whether images of this version already in the output folder may be replaced. A published
  // image must never change under its name (caches keep a .dmg for a week), so by default a
  // folder that holds one is refused.
  bool replace = false;
  // The time the release states (signatures, the image's times, the feed's releaseDate); without
  // it, the newest modification time in the application bundle. The same inputs and time give
  // the same images and feed, byte for byte.
  std::optional<std::time_t> sourceDate;
  // How long the signed feed is valid from its signing time (the source date, else now).
  int feedDays = 30;
  BuildProgress progress;
};

struct Result {
  std::vector<std::filesystem::path> images;
  std::filesystem::path feed;
};

// Throws std::invalid_argument for a request whose values are malformed.
void validate(const Request& request);

// Checks what needs the clock: a feed signed at the request's time must not expire less than a
// day from now (throws std::runtime_error naming --feed-days and refresh).
void validateExpiry(const Request& request);

Result build(const Request& request);

}  // namespace ReleaseBuilder
