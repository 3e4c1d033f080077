/*
 * Decodes the installer's JSON configuration and release manifest into plain structs, and holds
 * the checks later applied to them: which download address is acceptable, which artifact fits a
 * Mac, which version is newer. Decoding tests presence and JSON type through the small member
 * helpers and reports problems as nlohmann exceptions, while the policy checks go through
 * require() and throw InstallerError. An artifact's url is stored as plain text when decoded;
 * Config::url() is the separate step that applies the host rules. Config::decode() also runs
 * compareVersion() on the configured version floor, so the two error kinds meet there and are
 * translated.
 */
#include "InstallerCore/Manifest.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "InstallerCore/TextShapes.hpp"

namespace InstallerCore {

InstallerError::InstallerError(std::string message) : message_(std::move(message)) {}
const std::string& InstallerError::message() const noexcept {
  return message_;
}
// The pointer belongs to message_, so it stays valid only while this exception object lives.
const char* InstallerError::what() const noexcept {
  return message_.c_str();
}

void require(bool condition, const std::string& message) {
  if (!condition) {
    throw InstallerError(message);
  }
}

namespace {

// The value under `key`, which must be present and of exactly the given JSON type; nlohmann's
// own exceptions describe what is wrong.
const nlohmann::json& member(const nlohmann::json& object, const char* key,
                             nlohmann::json::value_t type) {
  // at() throws out_of_range for an absent key, so a missing member is never mistaken for an empty
  // one.
  const nlohmann::json& value = object.at(key);
  // The comparison is exact: a JSON null is refused too. Integers need integerMember() instead,
  // because nlohmann keeps signed and unsigned numbers as two different types.
  if (value.type() != type) {
    throw nlohmann::json::type_error::create(302,
                                             std::string("type must be ") +
                                                 nlohmann::json(type).type_name() + " for key \"" +
                                                 key + "\", but is " + value.type_name(),
                                             &value);
  }
  // A reference into `object`, not a copy; the parsed document must outlive it.
  return value;
}

std::string stringMember(const nlohmann::json& object, const char* key) {
  return member(object, key, nlohmann::json::value_t::string).get<std::string>();
}

std::vector<std::string> stringListMember(const nlohmann::json& object, const char* key) {
  const auto& list = member(object, key, nlohmann::json::value_t::array);
  std::vector<std::string> values;
  values.reserve(list.size());
  for (const auto& element : list) {
    // One element of another type rejects the whole list, whereas an empty list is accepted.
    if (!element.is_string()) {
      throw nlohmann::json::type_error::create(
          302, std::string("type must be string in \"") + key + "\", but is " + element.type_name(),
          &element);
    }
    values.push_back(element.get<std::string>());
  }
  return values;
}

std::int64_t integerMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json& value = object.at(key);
  // True for signed and unsigned integers alike, but not for 1.0, which is parsed as a float.
  // Negative values pass; no range rule is applied here.
  if (!value.is_number_integer()) {
    throw nlohmann::json::type_error::create(
        302,
        std::string("type must be integer for key \"") + key + "\", but is " + value.type_name(),
        &value);
  }
  // The parser stores non-negative integers as unsigned 64-bit values, and get() would convert
  // them without a check: 9223372036854775808, one above the signed maximum, would come out
  // negative.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw nlohmann::json::out_of_range::create(
        406, std::string("number out of range for key \"") + key + "\"", &value);
  }
  return value.get<std::int64_t>();
}

const nlohmann::json& objectOf(const nlohmann::json& json) {
  if (!json.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be object, but is ") + json.type_name(), &json);
  }
  return json;
}

}  // namespace

Config Config::decode(std::string_view json) {
  // Kept in a named variable because `object` below refers into it.
  const auto document = nlohmann::json::parse(json);
  const auto& object = objectOf(document);
  Config config;
  config.installerVersion = stringMember(object, "installerVersion");
  config.channelURL = stringMember(object, "channelURL");
  config.offlineURL = stringMember(object, "offlineURL");
  config.allowedHosts = stringListMember(object, "allowedHosts");
  config.macTeamID = stringMember(object, "macTeamID");
  config.bundleID = stringMember(object, "bundleID");
  config.windowsSignerSHA256 = stringListMember(object, "windowsSignerSHA256");
  // Only an absent key leaves the default in place; a key that is present with the wrong type,
  // null included, still fails the decoding.
  if (object.contains("signedFeed")) {
    config.signedFeed = member(object, "signedFeed", nlohmann::json::value_t::boolean).get<bool>();
  }
  if (object.contains("minimumReleaseVersion")) {
    config.minimumReleaseVersion = stringMember(object, "minimumReleaseVersion");
    // A floor that is no version would refuse every release at run time; a build that embeds
    // one is caught here, where a malformed document is.
    try {
      // Comparing the floor with itself serves only to parse it; the result is of no interest. The
      // InstallerError of a bad version is turned into a JSON error so that it arrives like other
      // decoding failures.
      compareVersion(*config.minimumReleaseVersion, *config.minimumReleaseVersion);
    } catch (const InstallerError&) {
      throw nlohmann::json::other_error::create(
          501, "minimumReleaseVersion must be three dot-separated decimal numbers (X.Y.Z)",
          &object.at("minimumReleaseVersion"));
    }
  }
  return config;
}

// --- URL policy: every address the installer fetches passes through here. ---
Platform::URL Config::url(std::string_view text) const {
  const std::string untrusted = "Untrusted download URL";
  std::optional<Platform::URL> parsed;
  try {
    parsed.emplace(text);
  } catch (const std::invalid_argument&) {
    // A text that does not parse gets the same message as one that breaks a rule below, so callers
    // handle a single refusal.
    throw InstallerError(untrusted);
  }
  const auto& url = *parsed;
  require(url.scheme() == "https", untrusted);
  // An empty host is absent, whatever the list holds.
  require(!url.host().empty() &&
              std::find(allowedHosts.begin(), allowedHosts.end(), url.host()) != allowedHosts.end(),
          untrusted);
  require(!url.user() && !url.password() && !url.fragment(), untrusted);
  // The port may be left out or written as 443; any other is refused even on a listed host.
  require(!url.port() || *url.port() == 443, untrusted);
  return url;
}
// --- end of URL policy ---

Artifact Manifest::artifact(std::string_view arch) const {
  // The first match in manifest order wins, so a duplicate platform and arch pair further down is
  // ignored.
  for (const auto& candidate : artifacts) {
    if (candidate.platform == "macos" && candidate.arch == arch) {
      return candidate;
    }
  }
  throw InstallerError("This Mac is not supported by this release");
}

// The keys must stay the same as those from_json() reads below, or a written artifact could not be
// read back.
void to_json(nlohmann::json& json, const Artifact& artifact) {
  json = nlohmann::json{{"platform", artifact.platform},
                        {"arch", artifact.arch},
                        {"appVersion", artifact.appVersion},
                        {"minOSVersion", artifact.minOSVersion},
                        {"url", artifact.url},
                        {"sizeBytes", artifact.sizeBytes},
                        {"installedSizeBytes", artifact.installedSizeBytes},
                        {"sha512", artifact.sha512}};
}

void from_json(const nlohmann::json& json, Artifact& artifact) {
  const auto& object = objectOf(json);
  // Filled separately and moved over at the end, so a member that throws leaves the caller's
  // `artifact` untouched.
  Artifact decoded;
  decoded.platform = stringMember(object, "platform");
  decoded.arch = stringMember(object, "arch");
  decoded.appVersion = stringMember(object, "appVersion");
  decoded.minOSVersion = stringMember(object, "minOSVersion");
  decoded.url = stringMember(object, "url");
  decoded.sizeBytes = integerMember(object, "sizeBytes");
  decoded.installedSizeBytes = integerMember(object, "installedSizeBytes");
  decoded.sha512 = stringMember(object, "sha512");
  artifact = std::move(decoded);
}

void to_json(nlohmann::json& json, const Manifest& manifest) {
  json = nlohmann::json{{"artifacts", manifest.artifacts}};
}

void from_json(const nlohmann::json& json, Manifest& manifest) {
  const auto& list = member(objectOf(json), "artifacts", nlohmann::json::value_t::array);
  Manifest decoded;
  for (const auto& element : list) {
    // get() calls the Artifact overload of from_json() above; one bad artifact therefore fails the
    // whole manifest.
    decoded.artifacts.push_back(element.get<Artifact>());
  }
  manifest = std::move(decoded);
}

namespace {

struct VersionParts {
  std::int64_t parts[3];
};

VersionParts versionParts(std::string_view version) {
  // Exactly three pieces of ASCII digits between two dots, each fitting in 64 bits: other
  // decimal digits and signs are refused, and so is a line break after the last piece, which
  // the conversion does not consume.
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  // The `<=` gives a trailing dot its own empty piece: for "1.2." the last round starts at 4, the
  // size, and the empty piece is refused. For "1.2.3" start ends at 6, past the size of 5.
  while (start <= version.size()) {
    auto end = version.find('.', start);
    if (end == std::string_view::npos) {
      end = version.size();
    }
    auto piece = version.substr(start, end - start);
    std::int64_t value = 0;
    require(TextShapes::isDigits(piece), "Invalid version");
    auto [rest, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // Digits alone are not enough: a piece above 9223372036854775807 sets the error code instead
    // of wrapping.
    require(error == std::errc() && rest == piece.data() + piece.size(), "Invalid version");
    numbers.push_back(value);
    start = end + 1;
  }
  require(numbers.size() == 3, "Invalid version");
  return {{numbers[0], numbers[1], numbers[2]}};
}

}  // namespace

// Compares numerically from the left, so 1.10.0 is newer than 1.9.0 although it sorts earlier as
// text. Both sides are parsed first, so an invalid one throws whatever the other holds.
int compareVersion(std::string_view a, std::string_view b) {
  const auto left = versionParts(a);
  const auto right = versionParts(b);
  for (int i = 0; i < 3; ++i) {
    if (left.parts[i] != right.parts[i]) {
      return left.parts[i] < right.parts[i] ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace InstallerCore
