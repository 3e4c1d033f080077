#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "CheckLog.hpp"
#include "Platform/CodeSigner.hpp"

// The publisher's side of a signed feed: the two keys (feedSerial, feedExpires) after the rest
// of the feed and the last line "# signature: BASE64", made with the identity that signs the
// application; and the checks an installer built with "signedFeed" makes of them.
namespace FeedSigning {

inline constexpr int defaultFeedDays = 30;
inline constexpr int maximumFeedDays = 3650;

// `text` (an unsigned feed ending in a line break) with feedSerial and feedExpires (signing time
// plus `feedDays`) appended, then the signature line over all of it.
std::string signFeed(const std::string& text,
                     const Platform::CodeSigning::SigningIdentity& identity,
                     std::time_t signingTime, std::int64_t serial, int feedDays);

// The serial of a feed signed at `signingTime` where `previous` was the serial of the feed it
// follows: the larger of the signing time and one more than that, so that serials grow across
// folders and machines. Throws when the previous serial cannot grow.
std::int64_t nextSerial(std::time_t signingTime, std::optional<std::int64_t> previous);

// The feedSerial a feed file states, when it is a regular file of at most the installer's feed
// size that states exactly one; nothing otherwise (no feed there, or none readable).
std::optional<std::int64_t> statedSerial(const std::filesystem::path& feed);

// Throws std::runtime_error naming --feed-days and refresh when a feed signed at `signingTime`
// for `feedDays` would expire less than one day after `now`.
void requireLastingExpiry(std::time_t signingTime, int feedDays, std::time_t now);

// Re-signs the signed feed `text` at `now`: feedSerial becomes max(serial + 1, now), feedExpires
// now plus `feedDays`, each in place; every other byte stays. The feed's present signature must
// verify up to `anchors` by the identity's team, so that a feed changed on the host is never
// signed anew. Throws std::runtime_error saying what is wrong.
std::string refreshFeed(const std::string& text,
                        const Platform::CodeSigning::SigningIdentity& identity,
                        const std::filesystem::path& anchors, std::time_t now, int feedDays);

// The subject OU of the identity's certificate (its team); throws when it names no single one.
std::string teamOf(const Platform::CodeSigning::SigningIdentity& identity);

// The checks of the feed's signature, expiry and serial, as three lines: the signature by
// `team` up to `anchors` (not run, with `noAnchors` as the reason, when there are none), the
// expiry against `now`, and the serial.
void check(const std::string& text, const std::string& team,
           const std::optional<std::filesystem::path>& anchors, const std::string& noAnchors,
           std::time_t now, CheckLog& log);

}  // namespace FeedSigning
