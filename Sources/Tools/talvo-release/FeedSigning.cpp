/*
 * Turns a plain update feed into a signed one, signs an existing one anew, and judges a finished
 * one. Signing runs in a fixed order: the serial and expiry lines must be in the content before
 * the signature is made, because the signature covers both. Re-signing first splits and verifies
 * the old feed, then swaps those two lines and drops the old signature for a new one. Re-signing
 * and checking share one signature test, which throws; the former lets that stop the work, the
 * latter records it in the log. No state is kept between calls: times, serials and anchors come
 * from the caller.
 */
#include "FeedSigning.hpp"

#include <openssl/objects.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/FeedKeys.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "Platform/DetachedSignature.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/System.hpp"

namespace FeedSigning {
namespace {

namespace CS = Platform::CodeSigning;
namespace Signed = InstallerCore::SignedFeed;

constexpr std::size_t feedLimit = 131'072;
constexpr std::int64_t secondsPerDay = 86'400;
const char* const feedName = "latest-mac.yml";

std::string expiryLine(std::time_t signingTime, int feedDays) {
  // Both operands are widened to 64 bits before the sum, and the factor 1000 gives formatTime
  // milliseconds. Signing at 1,700,000,000 for 30 days adds 2,592,000 seconds and yields
  // 1,702,592,000,000.
  const std::int64_t expires = (static_cast<std::int64_t>(signingTime) +
                                static_cast<std::int64_t>(feedDays) * secondsPerDay) *
                               1000;
  return "feedExpires: '" + Signed::formatTime(expires) + "'\n";
}

std::string serialLine(std::int64_t serial) {
  return "feedSerial: " + std::to_string(serial) + "\n";
}

// The signature is made over `content` byte for byte, its final line break included, so any later
// edit of the content needs a new signature line.
std::string signatureLine(std::string_view content, const CS::SigningIdentity& identity,
                          std::time_t signingTime) {
  return std::string(Signed::signaturePrefix) +
         InstallerCore::BuildConfig::encodeBase64(
             CS::signDetached(content, identity, signingTime)) +
         "\n";
}

// The installer's own reason for refusing, with what this tool can tell about the cause.
std::string refusal(const std::exception& error, const std::string& detail) {
  return std::string(error.what()) + (detail.empty() ? "" : " (" + detail + ")");
}

// Checks the signature of a split feed as the installer does; throws InstallerError with the
// installer's message, the code-signing service's detail added.
void verifySignature(const Signed::Parts& parts, const std::string& team,
                     const std::filesystem::path& anchors) {
  Platform::System system = Platform::System::current();
  system.codeSigningAnchors = anchors;
  std::string detail;
  auto anchored = CS::createRequirement("anchor apple generic");
  // Two requirements are tested in turn, so that a broken signature or chain is reported
  // differently from a good signature made by another team.
  if (CS::checkDetachedSignature(parts.content, parts.signature, *anchored.value, system,
                                 &detail) != CS::success) {
    throw InstallerCore::InstallerError("Feed signature invalid (" + detail + ")");
  }
  auto ofTeam = CS::createRequirement("certificate leaf[subject.OU] = \"" + team + "\"");
  // The team is pasted into the requirement's text; if that text does not compile, the feed is
  // refused just as for a wrong team.
  if (ofTeam.status != CS::success ||
      CS::checkDetachedSignature(parts.content, parts.signature, *ofTeam.value, system, &detail) !=
          CS::success) {
    throw InstallerCore::InstallerError("Feed signature from another team (" + detail + ")");
  }
}

// Why a feed's signature line is refused, in the publisher's terms.
std::string splitDetail(const std::string& text) {
  // The first search finds the marker at the start of any later line; rfind with position 0 can
  // match only at the very start of the text.
  if (text.find("\n# signature: ") == std::string::npos &&
      text.rfind("# signature: ", 0) == std::string::npos) {
    return "no last line \"# signature: \"";
  }
  return "the feed must end in one line \"# signature: \" of canonical base64 and a line break, "
         "and no other line may begin with \"# signature:\"";
}

// Replaces the one top-level line `key: ...` of `content` with `line`.
std::string replaceLine(std::string content, const std::string& key, const std::string& line) {
  const std::string prefix = key + ":";
  std::size_t at = 0;
  // Only an unindented key matches: at the start of the content, or right after a line break. The
  // first match is the one replaced.
  if (!content.starts_with(prefix)) {
    at = content.find("\n" + prefix);
    if (at == std::string::npos) {
      throw std::runtime_error(std::string(feedName) + " has no line " + prefix);
    }
    ++at;
  }
  const std::size_t end = content.find('\n', at);
  // The old line goes together with its line break, so `line` must bring its own. In "a:
  // 1\nfeedSerial: 5\n" the key starts at 5 and the break is at 18, so 14 characters are replaced.
  return content.replace(at, end == std::string::npos ? std::string::npos : end + 1 - at, line);
}

// A key's values as the installer reads them; for a feed that does not read as text (which the
// feed's own check reports), the lines that begin with the key, so that only that check fails.
std::vector<std::string> valuesOf(std::string_view content, std::string_view key) {
  try {
    return InstallerCore::topLevelValues(content, key);
  } catch (const std::exception&) {
    std::vector<std::string> values;
    const std::string prefix = std::string(key) + ": ";
    for (std::size_t start = 0; start < content.size();) {
      std::size_t end = content.find('\n', start);
      end = end == std::string_view::npos ? content.size() : end;
      if (const auto line = content.substr(start, end - start); line.starts_with(prefix)) {
        values.emplace_back(line.substr(prefix.size()));
      }
      // After a last line without a break, `end` is the content's size, so this steps past it and
      // ends the loop.
      start = end + 1;
    }
    return values;
  }
}

}  // namespace

std::string teamOf(const CS::SigningIdentity& identity) {
  auto units =
      Platform::Crypto::subjectEntries(identity.certificate.get(), NID_organizationalUnitName);
  // Exactly one unit is required because the result is used as the single team in the signature
  // requirement.
  if (units.size() != 1) {
    throw std::runtime_error("The signing certificate names no single team (subject OU)");
  }
  return units[0];
}

std::string signFeed(const std::string& text, const CS::SigningIdentity& identity,
                     std::time_t signingTime, std::int64_t serial, int feedDays) {
  // Without the closing line break, feedSerial would be glued to the feed's last line instead of
  // standing as a key of its own.
  if (text.empty() || text.back() != '\n') {
    throw std::invalid_argument("A feed to sign ends in a line break");
  }
  std::string content = text + serialLine(serial) + expiryLine(signingTime, feedDays);
  return content + signatureLine(content, identity, signingTime);
}

std::int64_t nextSerial(std::time_t signingTime, std::optional<std::int64_t> previous) {
  const auto now = static_cast<std::int64_t>(signingTime);
  if (!previous) {
    return now;
  }
  // Checked before the addition below, since adding one to the largest 64-bit value would be
  // signed overflow.
  if (*previous == std::numeric_limits<std::int64_t>::max()) {
    throw std::runtime_error("feedSerial " + std::to_string(*previous) + " cannot grow");
  }
  // At time 1000, a previous serial of 900 gives 1000 and one of 1500 gives 1501, so a clock that
  // runs behind still yields a larger serial.
  return std::max(now, *previous + 1);
}

std::optional<std::int64_t> statedSerial(const std::filesystem::path& feed) {
  try {
    if (!Platform::linkStatus(feed)) {
      return std::nullopt;
    }
    const std::string text = Platform::readFile(feed, feedLimit);
    auto values = InstallerCore::topLevelValues(text, "feedSerial");
    if (values.size() != 1) {
      return std::nullopt;
    }
    return InstallerCore::SignedFeed::parseSerial(values.front());
  } catch (const std::exception&) {
    // Any failure to read or parse counts as no previous serial, and nextSerial then starts from
    // the signing time.
    return std::nullopt;
  }
}

void requireLastingExpiry(std::time_t signingTime, int feedDays, std::time_t now) {
  const std::int64_t expires =
      static_cast<std::int64_t>(signingTime) + static_cast<std::int64_t>(feedDays) * secondsPerDay;
  // Exactly one day left is enough: one feed day signed now leaves 86,400 seconds and passes, but
  // signed an hour ago it leaves 82,800 and throws.
  if (expires - static_cast<std::int64_t>(now) < secondsPerDay) {
    throw std::runtime_error("the feed would expire on " + Signed::formatTime(expires * 1000) +
                             ", less than a day from now: pass a larger --feed-days, or sign "
                             "the feed anew with talvo-release refresh");
  }
}

std::string refreshFeed(const std::string& text, const CS::SigningIdentity& identity,
                        const std::filesystem::path& anchors, std::time_t now, int feedDays) {
  Signed::Parts parts;
  Signed::Validity validity;
  try {
    // Splitting has its own try block so that an unsigned feed gets the advice to build the
    // release, unlike a feed whose signature fails.
    parts = Signed::split(text);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(feedName) + ": " + refusal(error, splitDetail(text)) +
                             "; only a signed feed is signed anew (build the release to sign it)");
  }
  try {
    // The signature is verified before the old serial is read, so the new serial never builds on
    // content that failed verification.
    verifySignature(parts, teamOf(identity), anchors);
    validity = Signed::validity(parts.content);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string(feedName) + ": " + error.what() +
                             "; a feed that does not verify is not signed anew");
  }
  const std::int64_t serial = nextSerial(now, validity.serial);
  std::string content = replaceLine(std::string(parts.content), "feedSerial", serialLine(serial));
  content = replaceLine(std::move(content), "feedExpires", expiryLine(now, feedDays));
  return content + signatureLine(content, identity, now);
}

void check(const std::string& text, const std::string& team,
           const std::optional<std::filesystem::path>& anchors, const std::string& noAnchors,
           std::time_t now, CheckLog& log) {
  const std::string signatureCheck = "the feed's signature verifies (team " + team + ")";
  // Starts as the whole text, so that expiry and serial are still checked when the split below
  // throws.
  std::string_view content = text;
  try {
    const Signed::Parts parts = Signed::split(text);
    content = parts.content;
    if (!anchors) {
      log.notRun(feedName, signatureCheck, noAnchors);
    } else {
      // A throw from verifySignature is caught inside run and logged there; the catch below serves
      // a failed split, so the signature gets one result either way.
      log.run(feedName, signatureCheck, [&] { verifySignature(parts, team, *anchors); });
    }
  } catch (const InstallerCore::InstallerError& error) {
    log.fail(feedName, signatureCheck, refusal(error, splitDetail(text)));
  }

  const auto expiries = valuesOf(content, "feedExpires");
  const auto serials = valuesOf(content, "feedSerial");
  std::optional<std::int64_t> expires;
  // The quotes are still part of the value here. The size test keeps a lone quote from counting as
  // both the opening and the closing one.
  if (expiries.size() == 1 && expiries.front().size() >= 2 && expiries.front().front() == '\'' &&
      expiries.front().back() == '\'') {
    expires = Signed::parseTime(expiries.front().substr(1, expiries.front().size() - 2));
  }
  if (!expires) {
    log.fail(feedName, "the feed expires",
             expiries.empty()      ? "no feedExpires line"
             : expiries.size() > 1 ? "more than one feedExpires line"
                                   : "feedExpires " + expiries.front() +
                                         " is not a quoted 'YYYY-MM-DDTHH:MM:SS.sssZ'");
  } else if (*expires <= static_cast<std::int64_t>(now) * 1000) {
    log.failed(feedName, "the feed expired on " + Signed::formatTime(*expires));
  } else {
    // Whole days, rounded down: 36 hours left reads as 1 day, and less than 24 hours reads as 0
    // days but still passes.
    const std::int64_t days = (*expires - static_cast<std::int64_t>(now) * 1000) / 86'400'000;
    log.pass(feedName, "the feed expires in " + std::to_string(days) + " days (" +
                           Signed::formatTime(*expires) + ")");
  }

  // Zero or several feedSerial lines leave this empty, and the failure text below tells the cases
  // apart.
  const auto serial =
      serials.size() == 1 ? Signed::parseSerial(serials.front()) : std::optional<std::int64_t>();
  if (serial) {
    // Only the serial's form is judged here; it is not compared with an earlier feed's.
    log.pass(feedName, "feedSerial " + std::to_string(*serial));
  } else {
    log.fail(feedName, "feedSerial",
             serials.empty() ? "no feedSerial line"
             : serials.size() > 1
                 ? "more than one feedSerial line"
                 : "feedSerial " + serials.front() + " is not a signed 64-bit decimal integer");
  }
}

}  // namespace FeedSigning
