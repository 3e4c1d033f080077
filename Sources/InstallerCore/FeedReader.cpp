// The release feed reader: a strict, line-oriented reader of the one YAML document the release
// server publishes (electron-builder's latest-mac.yml). It accepts only the small subset such a
// feed needs and refuses everything else with a specific message; it is not a YAML parser.

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/FeedKeys.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/TextShapes.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/URL.hpp"

namespace InstallerCore {
namespace {

// The feed is fetched into memory; anything larger is not a feed.
constexpr std::size_t maximumFeedBytes = 131'072;
constexpr std::int64_t maximumArtifactBytes = 19'999'999'999;
constexpr std::size_t digestBytes = 64;

// The document is worked on as Unicode scalar values, so that line breaks, white space and
// prefixes are all judged per character and never split a multi-byte sequence.
using Text = std::u32string;
using TextView = std::u32string_view;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated or stray
// continuation bytes. Every U+FEFF (byte order mark) is dropped wherever it stands, since editors
// and concatenating tools leave them inside documents, not only at the start.
std::optional<Text> decodeWithoutByteOrderMarks(std::string_view bytes) {
  Text text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    } else {
      return std::nullopt;  // a continuation byte without a lead, or a lead no encoding uses
    }
    if (length > bytes.size() - i) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto continuation = static_cast<unsigned char>(bytes[i + k]);
      if ((continuation & 0xC0) != 0x80) {
        return std::nullopt;
      }
      value = (value << 6) | (continuation & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    if (value != 0xFEFF) {
      text.push_back(value);
    }
    i += length;
  }
  return text;
}

std::string encodeUTF8(TextView text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (c >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      bytes.push_back(static_cast<char>(0xE0 | (c >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      bytes.push_back(static_cast<char>(0xF0 | (c >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return bytes;
}

// Each of these ends a line by itself; a CR LF pair therefore leaves an empty line between.
bool isLineBreak(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v' || c == 0x0085 || c == 0x2028 ||
         c == 0x2029;
}

std::vector<TextView> lines(TextView text) {
  std::vector<TextView> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isLineBreak(text[i])) {
      result.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  result.push_back(text.substr(start));
  return result;
}

// White space and line breaks in the Unicode sense: space, tab, no-break and the other
// horizontal spaces, and every line-break character.
TextView trimmed(TextView text) {
  auto isSpace = TextShapes::isWhiteSpace;
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Exact, case-sensitive prefix test against an ASCII literal.
bool startsWith(TextView text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (text[i] != static_cast<unsigned char>(prefix[i])) {
      return false;
    }
  }
  return true;
}

struct Field {
  TextView key;
  TextView value;
};

// A key and a value from one line: the key is everything before the first colon, unchanged; the
// value everything after it, trimmed. Further colons belong to the value (an address keeps its
// scheme).
Field split(TextView text) {
  const auto colon = text.find(U':');
  require(colon != TextView::npos, "Invalid feed field");
  return {text.substr(0, colon), trimmed(text.substr(colon + 1))};
}

// Plain text from a YAML value that arrives trimmed: single-quoted, double-quoted (a JSON string
// literal, whose reader's own error passes through), or plain and taken as it stands. Anything
// that would need a real YAML parser (tags, anchors, aliases, flow collections, block scalars) is
// refused rather than misread.
std::string scalar(TextView value) {
  if (!value.empty() && value.front() == U'\'') {
    require(value.size() >= 2 && value.back() == U'\'', "Invalid YAML scalar");
    const auto inner = value.substr(1, value.size() - 2);
    Text unquoted;
    unquoted.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
      unquoted.push_back(inner[i]);
      if (inner[i] == U'\'' && i + 1 < inner.size() && inner[i + 1] == U'\'') {
        ++i;
      }
    }
    return encodeUTF8(unquoted);
  }
  if (!value.empty() && value.front() == U'"') {
    const auto parsed = nlohmann::json::parse(encodeUTF8(value));
    require(parsed.is_string(), "Invalid YAML scalar");
    return parsed.get<std::string>();
  }
  if (!value.empty() && TextView(U"!&*[{|>").find(value.front()) != TextView::npos) {
    throw InstallerError("Unsupported YAML scalar");
  }
  return encodeUTF8(value);
}

// One item of the files list, in document order.
struct Entry {
  std::string url;
  std::optional<std::string> sha512;
  std::optional<std::string> size;
};

struct Feed {
  std::optional<std::string> version;
  std::vector<Entry> entries;
};

Feed readLines(TextView text) {
  Feed feed;
  bool filesListOpened = false;
  bool insideFilesList = false;
  for (const TextView line : lines(text)) {
    const TextView trimmedLine = trimmed(line);
    if (trimmedLine.empty() || trimmedLine.front() == U'#') {
      continue;  // blank lines and comments neither change nor end anything
    }
    if (line.front() == U' ') {
      if (!insideFilesList) {
        continue;  // indented under some key the installer does not use
      }
      if (startsWith(line, "  - url:")) {
        feed.entries.push_back(Entry{scalar(split(line.substr(4)).value), {}, {}});
      } else if (startsWith(line, "    sha512:") || startsWith(line, "    size:")) {
        require(!feed.entries.empty(), "Invalid files list");
        const auto field = split(line.substr(4));
        auto& entry = feed.entries.back();
        auto& slot = field.key == U"sha512" ? entry.sha512 : entry.size;
        require(!slot, "Duplicate feed field");
        slot = scalar(field.value);
      } else if (!TextShapes::isBlockMapSizeLine(encodeUTF8(line))) {
        throw InstallerError("Unsupported files list");
      }
      continue;
    }
    // A top-level line (a tab is not indentation) ends the files list, whatever its key.
    insideFilesList = false;
    if (startsWith(line, "version:")) {
      require(!feed.version, "Duplicate feed field");
      feed.version = scalar(split(line).value);
    } else if (startsWith(line, "files:")) {
      require(!filesListOpened, "Invalid files list");
      require(trimmed(line.substr(line.find(U':') + 1)).empty(), "Invalid files list");
      filesListOpened = true;
      insideFilesList = true;
    }
  }
  return feed;
}

// The feed carries the SHA-512 in base64; only the canonical 88-character form of 64 bytes is a
// digest, so that one digest has exactly one spelling.
std::optional<std::string> digest(const std::optional<std::string>& base64) {
  if (!base64) {
    return std::nullopt;
  }
  const auto bytes = BuildConfig::decodeBase64(*base64);
  if (!bytes || bytes->size() != digestBytes || BuildConfig::encodeBase64(*bytes) != *base64) {
    return std::nullopt;
  }
  return Platform::hexEncode(*bytes);
}

std::optional<std::int64_t> size(const std::optional<std::string>& decimal) {
  if (!decimal || !TextShapes::isDigits(*decimal)) {
    return std::nullopt;
  }
  // A final line break passes the shape; the conversion must consume every character.
  std::int64_t value = 0;
  const char* end = decimal->data() + decimal->size();
  const auto [rest, error] = std::from_chars(decimal->data(), end, value);
  if (error != std::errc() || rest != end || value < 1 || value > maximumArtifactBytes) {
    return std::nullopt;
  }
  return value;
}

Manifest artifacts(const Feed& feed, const Config& config) {
  require(feed.version.has_value(), "Missing release version");
  const std::string& version = *feed.version;
  compareVersion(version, version);

  Manifest manifest;
  std::set<std::string> targetsSeen;
  for (const auto& entry : feed.entries) {
    // --- Every address the entries name is admitted by the URL policy, skipped ones included. ---
    const Platform::URL feedAddress = config.url(config.channelURL);
    // An empty value names no file, although it would resolve to the feed itself.
    require(!entry.url.empty(), "Invalid download URL");
    std::optional<Platform::URL> resolved;
    try {
      Platform::URL reference(entry.url);
      // An absolute address is taken as written; only a relative one is resolved (and so has
      // its dot segments removed) against the feed's address.
      resolved.emplace(reference.scheme().empty() ? feedAddress.resolved(entry.url)
                                                  : std::move(reference));
    } catch (const std::invalid_argument&) {
      // Either not a URL reference at all, or one that names no address against the feed's.
      throw InstallerError("Invalid download URL");
    }
    const Platform::URL address = config.url(resolved->absoluteString());
    // --- end of address admission ---

    const std::string name = address.lastPathComponent();
    if (!name.ends_with(".dmg")) {
      continue;  // the release's other files (zip archives, block maps) are not for this installer
    }
    require(TextShapes::isReleaseImageName(name, version), "Artifact version mismatch");
    const std::string arch = name.ends_with("-arm64.dmg") ? "arm64" : "x64";
    require(targetsSeen.insert(arch).second, "Duplicate release target");

    const auto sha512 = digest(entry.sha512);
    require(sha512.has_value(), "Invalid artifact size or hash");
    const auto sizeBytes = size(entry.size);
    require(sizeBytes.has_value(), "Invalid artifact size or hash");

    manifest.artifacts.push_back(Artifact{.platform = "macos",
                                          .arch = arch,
                                          .appVersion = version,
                                          .minOSVersion = "12.0.0",
                                          .url = address.absoluteString(),
                                          .sizeBytes = *sizeBytes,
                                          .installedSizeBytes = *sizeBytes * 4,
                                          .sha512 = *sha512});
  }
  require(!manifest.artifacts.empty(), "No compatible release artifacts");
  return manifest;
}

}  // namespace

Manifest readUpdateFeed(std::string_view bytes, const Config& config) {
  require(bytes.size() <= maximumFeedBytes, "Manifest too large");
  const auto text = decodeWithoutByteOrderMarks(bytes);
  require(text.has_value(), "Invalid feed encoding");
  return artifacts(readLines(*text), config);
}

std::vector<std::string> topLevelValues(std::string_view bytes, std::string_view key) {
  require(bytes.size() <= maximumFeedBytes, "Manifest too large");
  const auto text = decodeWithoutByteOrderMarks(bytes);
  require(text.has_value(), "Invalid feed encoding");
  const std::string prefix = std::string(key) + ":";
  std::vector<std::string> values;
  for (const TextView line : lines(*text)) {
    const TextView trimmedLine = trimmed(line);
    if (trimmedLine.empty() || trimmedLine.front() == U'#' || line.front() == U' ') {
      continue;
    }
    if (startsWith(line, prefix)) {
      values.push_back(encodeUTF8(split(line).value));
    }
  }
  return values;
}

}  // namespace InstallerCore
