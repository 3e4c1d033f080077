#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

// A release feed that the release host cannot forge, freeze or roll back. The publisher signs
// the feed with the identity that signs the application; the feed states how long it is valid
// (feedExpires) and a serial (feedSerial) that this machine never accepts going backwards. Its
// last line is "# signature: " and the canonical base64 of a detached DER CMS SignedData over
// every byte before that line:
//
//   version: 2.14.0
//   ...
//   feedSerial: 1799064000
//   feedExpires: '2027-02-03T10:00:00.000Z'
//   # signature: MIIG...
//
// Readers that know nothing of it skip the comment line and the two unknown keys.
namespace InstallerCore::SignedFeed {

inline constexpr std::string_view signaturePrefix = "# signature: ";
// The highest serial accepted per feed address, in the private cache.
inline constexpr const char* acceptedSerialsName = "feed-serials.json";

// The signed content (every byte before the signature line, ending in a line break) and the
// DER signature decoded from that line.
struct Parts {
  std::string_view content;
  std::string signature;
};

// Splits a feed at its last line. Throws InstallerError("Feed signature missing") when no line
// begins with "# signature:", and "Feed signature invalid" when one does but the feed does not
// end in exactly one such line of canonical base64 and a line break, after signed content that
// has no such line of its own (a line begins after any line break the feed reader knows).
Parts split(std::string_view feed);

// What the signed content states about itself.
struct Validity {
  std::int64_t serial = 0;
  std::int64_t expiresMilliseconds = 0;  // since 1970, UTC
};

// feedSerial (a plain signed 64-bit decimal without leading zeros) and feedExpires (single-quoted
// YYYY-MM-DDTHH:MM:SS.sssZ), each exactly once; throws InstallerError("Feed signature invalid")
// otherwise.
Validity validity(std::string_view content);

// A plain signed 64-bit decimal without a leading zero or "+"; none for anything else.
std::optional<std::int64_t> parseSerial(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.sssZ of a real calendar date (years 1970 to 9999) as milliseconds since
// 1970; none for anything else.
std::optional<std::int64_t> parseTime(std::string_view text);
// The same form of a time (milliseconds since 1970, within years 1970 to 9999).
std::string formatTime(std::int64_t milliseconds);

// The highest serial accepted for `channelURL` in the private cache `directory`; none when the
// record is absent or cannot be read (not a regular file of at most 64 KiB, not a JSON object of
// integers), which the next acceptance then replaces.
std::optional<std::int64_t> acceptedSerial(const std::filesystem::path& directory,
                                           const std::string& channelURL);
// Records `serial` for `channelURL`, keeping the other channels' serials of a readable record;
// replaced atomically (0600). Throws the file-system error.
void recordAcceptedSerial(const std::filesystem::path& directory, const std::string& channelURL,
                          std::int64_t serial);

// The feed's manifest as the configuration asks it to be taken, before anything is downloaded.
// With `signedFeed`: the signature verifies over exactly the signed content up to the code-signing
// anchors of `system`, by a leaf of the team `macTeamID`; feedExpires lies after `now`; feedSerial
// is not below the serial accepted for the channel in `directory`; and only the signed content
// reaches the feed reader. With `minimumReleaseVersion`: the release is not older. Once all of it
// holds, a signed feed's serial is recorded. Throws InstallerError: "Feed signature missing",
// "Feed signature invalid", "Feed signature from another team", "Feed signature expired", "Feed
// signature older than one already accepted", "Manifest release older than the minimum release
// version", or the reader's own refusal.
Manifest readReleaseFeed(std::string_view feed, const Config& config,
                         const Platform::System& system, const std::filesystem::path& directory,
                         std::chrono::system_clock::time_point now);

}  // namespace InstallerCore::SignedFeed
