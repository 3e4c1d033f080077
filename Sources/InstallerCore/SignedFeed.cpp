#include "InstallerCore/SignedFeed.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/FeedKeys.hpp"
#include "Platform/DetachedSignature.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore::SignedFeed {
namespace {

namespace CS = Platform::CodeSigning;

constexpr std::size_t maximumFeedBytes = 131'072;
// Far beyond one serial per channel; a larger file at the name is not a record of ours.
constexpr std::size_t maximumRecordBytes = 64 * 1024;
constexpr unsigned recordMode = 0600;

const char* const missing = "Feed signature missing";
const char* const invalid = "Feed signature invalid";
const char* const anotherTeam = "Feed signature from another team";
const char* const expired = "Feed signature expired";
const char* const older = "Feed signature older than one already accepted";
const char* const belowFloor = "Manifest release older than the minimum release version";

// --- Security-critical: where the signed content ends and what may stand around it. ---

// The line breaks of the feed reader, as UTF-8, and the byte order mark it drops wherever it
// stands: "# signature:" after any of them begins a line for the reader.
constexpr std::array<std::string_view, 7> lineBreaks = {
    "\n", "\r", "\f", "\v", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool beginsLine(std::string_view text, std::size_t position) {
  while (position >= byteOrderMark.size() &&
         text.substr(position - byteOrderMark.size(), byteOrderMark.size()) == byteOrderMark) {
    position -= byteOrderMark.size();
  }
  if (position == 0) {
    return true;
  }
  for (std::string_view lineBreak : lineBreaks) {
    if (position >= lineBreak.size() &&
        text.substr(position - lineBreak.size(), lineBreak.size()) == lineBreak) {
      return true;
    }
  }
  return false;
}

// Whether any line of `text` begins with "# signature:" (with or without the space after it).
bool hasSignatureLine(std::string_view text) {
  constexpr std::string_view marker = "# signature:";
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (beginsLine(text, at)) {
      return true;
    }
  }
  return false;
}

// --- End of security-critical section. ---

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::int64_t> parseSerial(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // No sign but "-", no leading zero (a YAML 1.1 reader takes 0123 as octal), nothing else.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0') ||
      (negative && digits == "0")) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
  }
  std::int64_t value = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || rest != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(std::int64_t year, unsigned month) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// The integer of the `count` digits at `at`, or -1.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!isDigit(text[i])) {
      return -1;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::int64_t millisecondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void checkSignature(const Parts& parts, const Config& config, const Platform::System& system) {
  auto anchored = CS::createRequirement("anchor apple generic");
  require(anchored.status == CS::success && anchored.value, invalid);
  if (CS::checkDetachedSignature(parts.content, parts.signature, *anchored.value, system) !=
      CS::success) {
    throw InstallerError(invalid);
  }
  // The team is what the application's signature must name too: a team identifier that the
  // requirement language cannot hold is no team a leaf can belong to.
  auto team = CS::createRequirement("certificate leaf[subject.OU] = \"" + config.macTeamID + "\"");
  if (team.status != CS::success || !team.value ||
      CS::checkDetachedSignature(parts.content, parts.signature, *team.value, system) !=
          CS::success) {
    throw InstallerError(anotherTeam);
  }
}

}  // namespace

Parts split(std::string_view feed) {
  require(feed.size() <= maximumFeedBytes, "Manifest too large");
  if (!hasSignatureLine(feed)) {
    throw InstallerError(missing);
  }
  // The last line: after the line break before the final one.
  require(feed.ends_with('\n'), invalid);
  const std::size_t lastStart = feed.rfind('\n', feed.size() - 2);
  require(lastStart != std::string_view::npos, invalid);
  const std::string_view content = feed.substr(0, lastStart + 1);
  std::string_view line = feed.substr(lastStart + 1, feed.size() - lastStart - 2);
  require(line.starts_with(signaturePrefix), invalid);
  line.remove_prefix(signaturePrefix.size());
  const auto signature = BuildConfig::decodeBase64(line);
  // One spelling per signature: nothing about the line can change unnoticed.
  require(signature && !signature->empty() && BuildConfig::encodeBase64(*signature) == line,
          invalid);
  require(!hasSignatureLine(content), invalid);
  return {content, *signature};
}

Validity validity(std::string_view content) {
  const auto serials = topLevelValues(content, "feedSerial");
  const auto expiries = topLevelValues(content, "feedExpires");
  require(serials.size() == 1 && expiries.size() == 1, invalid);
  const auto serial = parseSerial(serials.front());
  const std::string& quoted = expiries.front();
  require(serial && quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'', invalid);
  const auto expires = parseTime(std::string_view(quoted).substr(1, quoted.size() - 2));
  require(expires.has_value(), invalid);
  return {*serial, *expires};
}

std::optional<std::int64_t> parseTime(std::string_view text) {
  // 0123456789012345678901234
  // YYYY-MM-DDTHH:MM:SS.sssZ
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2),
            hour = number(text, 11, 2), minute = number(text, 14, 2), second = number(text, 17, 2),
            millisecond = number(text, 20, 3);
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0) {
    return std::nullopt;
  }
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 24 + hour) * 60 + minute) * 60'000 + second * 1000 + millisecond;
}

std::string formatTime(std::int64_t milliseconds) {
  const std::int64_t days = milliseconds / 86'400'000;
  std::int64_t rest = milliseconds % 86'400'000;
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(z - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3'600'000),
                static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return text;
}

namespace {

bool isSerial(const nlohmann::json& value) {
  return value.is_number_integer() &&
         !(value.is_number_unsigned() &&
           value.get<std::uint64_t>() >
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// The record as a JSON object of serials by feed address; an empty one when there is none or it
// cannot be read (not a regular file within the limit, not JSON, anything but serials in it),
// which counts as no record and is replaced by the next acceptance.
nlohmann::json readRecord(const std::filesystem::path& directory) {
  const auto record = directory / acceptedSerialsName;
  try {
    if (!Platform::linkStatus(record)) {
      return nlohmann::json::object();
    }
    auto json = nlohmann::json::parse(
        Platform::readFile(record, maximumRecordBytes, Platform::Links::refuse));
    if (json.is_object() &&
        std::all_of(json.begin(), json.end(), [](const auto& value) { return isSerial(value); })) {
      return json;
    }
  } catch (const std::exception&) {
    // Unreadable: no record.
  }
  return nlohmann::json::object();
}

}  // namespace

std::optional<std::int64_t> acceptedSerial(const std::filesystem::path& directory,
                                           const std::string& channelURL) {
  const auto record = readRecord(directory);
  if (!record.contains(channelURL)) {
    return std::nullopt;
  }
  return record.at(channelURL).get<std::int64_t>();
}

void recordAcceptedSerial(const std::filesystem::path& directory, const std::string& channelURL,
                          std::int64_t serial) {
  nlohmann::json record = readRecord(directory);
  record[channelURL] = serial;
  const auto file = directory / acceptedSerialsName;
  // A rename replaces a file or a link at the name but not a directory; whatever stands there is
  // not a record of ours (a link inside it is removed, never followed).
  if (auto status = Platform::linkStatus(file); status && status->isDirectory()) {
    std::filesystem::remove_all(file);
  }
  Platform::writeFileAtomically(file, record.dump() + "\n", recordMode);
}

Manifest readReleaseFeed(std::string_view feed, const Config& config,
                         const Platform::System& system, const std::filesystem::path& directory,
                         std::chrono::system_clock::time_point now) {
  std::optional<Validity> accepted;
  std::string_view content = feed;
  // --- Security-critical: the feed is the publisher's, current, and not older than one seen. ---
  if (config.signedFeed) {
    const Parts parts = split(feed);
    checkSignature(parts, config, system);
    const Validity stated = validity(parts.content);
    require(stated.expiresMilliseconds > millisecondsSinceEpoch(now), expired);
    const auto floor = acceptedSerial(directory, config.channelURL);
    require(!floor || stated.serial >= *floor, older);
    content = parts.content;
    accepted = stated;
  }
  Manifest manifest = readUpdateFeed(content, config);
  if (config.minimumReleaseVersion) {
    require(
        compareVersion(manifest.artifacts.front().appVersion, *config.minimumReleaseVersion) >= 0,
        belowFloor);
  }
  // --- End of security-critical section. ---
  if (accepted) {
    recordAcceptedSerial(directory, config.channelURL, accepted->serial);
  }
  return manifest;
}

}  // namespace InstallerCore::SignedFeed
