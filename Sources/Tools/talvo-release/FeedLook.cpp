#include "FeedLook.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "InstallerCore/BuildConfig.hpp"
#include "Platform/URL.hpp"

namespace FeedLook {
namespace {

using InstallerCore::Config;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The value after the first colon, with the outer quotes of a quoted value removed.
std::string valueOf(std::string_view line) {
  auto colon = line.find(':');
  auto value = trimmed(colon == std::string_view::npos ? "" : line.substr(colon + 1));
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string unquoted;
    auto inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      unquoted.push_back(inner[i]);
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') {
        ++i;
      }
    }
    return unquoted;
  }
  if (!value.empty() && value.front() == '"') {
    auto parsed = nlohmann::json::parse(value, nullptr, false);
    if (parsed.is_string()) {
      return parsed.get<std::string>();
    }
  }
  return std::string(value);
}

// The key of a line: what stands before its colon, without indentation or an item's hyphen.
std::string keyOf(std::string_view line) {
  auto key = trimmed(line.substr(0, line.find(':')));
  if (key.starts_with("- ")) {
    key = trimmed(key.substr(2));
  }
  return std::string(key);
}

// The file an entry's address names, as the reader takes it: the last segment of the address
// resolved against the feed's; the text after the last slash when it does not resolve.
std::string nameOf(const std::string& url, const Config& config) {
  try {
    return Platform::URL(config.channelURL).resolved(url).lastPathComponent();
  } catch (const std::exception&) {
    auto name = url.substr(url.rfind('/') + 1);
    return name.substr(0, name.find_first_of("?#"));
  }
}

bool isBlank(std::string_view line) {
  auto text = trimmed(line);
  return text.empty() || text.front() == '#';
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to && i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

// What the reader says about `text`: its error's text, or nothing when it reads.
std::optional<std::string> refusal(const std::string& text, const Config& config) {
  try {
    (void)InstallerCore::readUpdateFeed(text, config);
    return std::nullopt;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

// The smallest n in [1, count] for which `refuses(n)` holds, given that it holds for `count` and,
// once it holds, for every larger n: the reader decides by the first line (or entry) at fault.
std::size_t firstRefused(std::size_t count, const std::function<bool(std::size_t)>& refuses) {
  std::size_t low = 1, high = count;
  while (low < high) {
    std::size_t middle = low + (high - low) / 2;
    if (refuses(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

const Entry* entryAt(const Look& look, std::size_t line) {
  for (const auto& entry : look.entries) {
    if (line >= entry.line && line <= entry.lastLine) {
      return &entry;
    }
  }
  return nullptr;
}

std::string describeEntry(const Entry& entry) {
  return "entry " + std::to_string(entry.number) + ", " + entry.name;
}

// A refusal by a line of the text, wherever it stands (the reader's first pass over the lines).
std::string locateLine(const Look& look, const Config& config, const std::string& message) {
  const auto count = look.lines.size();
  if (count == 0 || refusal(joined(look.lines, 0, count), config) != message) {
    return "";
  }
  auto line = firstRefused(
      count, [&](std::size_t n) { return refusal(joined(look.lines, 0, n), config) == message; });
  const std::string& text = look.lines[line - 1];
  std::string where = "key " + keyOf(text) + ", line " + std::to_string(line);
  if (text.find(':') == std::string::npos || keyOf(text).empty()) {
    where = "line " + std::to_string(line);
  }
  if (const Entry* entry = entryAt(look, line)) {
    return describeEntry(*entry) + ": " + where;
  }
  return where;
}

// The version line and the files list holding the given entries only, for asking the reader
// about entries on their own.
std::string withEntries(const Look& look, std::size_t from, std::size_t to,
                        const std::function<std::string(const Entry&, std::size_t)>& lineOf) {
  std::string text = look.versionLine ? look.lines[*look.versionLine - 1] + "\n" : "";
  text += "files:\n";
  for (std::size_t e = from; e < to; ++e) {
    const Entry& entry = look.entries[e];
    for (std::size_t line = entry.line; line <= entry.lastLine; ++line) {
      text += lineOf(entry, line) + "\n";
    }
  }
  return text;
}

std::string asWritten(const Look& look, const Entry&, std::size_t line) {
  return look.lines[line - 1];
}

std::optional<std::size_t> fieldLine(const Look& look, const Entry& entry, const std::string& key) {
  for (std::size_t line = entry.line + 1; line <= entry.lastLine; ++line) {
    if (look.lines[line - 1].starts_with("    " + key + ":")) {
      return line;
    }
  }
  return std::nullopt;
}

// A refusal by one entry of the files list (the reader's second pass, entry by entry).
std::string locateEntry(const Look& look, const Config& config, const std::string& message) {
  const auto count = look.entries.size();
  if (count == 0) {
    return "";
  }
  auto written = [&](const Entry& entry, std::size_t line) { return asWritten(look, entry, line); };
  if (refusal(withEntries(look, 0, count, written), config) != message) {
    return "";
  }
  auto number = firstRefused(count, [&](std::size_t n) {
    return refusal(withEntries(look, 0, n, written), config) == message;
  });
  const Entry& entry = look.entries[number - 1];
  std::string key = "url";
  std::optional<std::size_t> line = entry.line;
  if (message == "Invalid artifact size or hash") {
    // The digest is checked before the size: with a good digest in its place, a refusal that
    // stays is the size's.
    auto digestLine = fieldLine(look, entry, "sha512");
    const std::string goodDigest =
        "    sha512: " + InstallerCore::BuildConfig::encodeBase64(std::string(64, '\0'));
    auto withGoodDigest = [&](const Entry& e, std::size_t l) {
      return &e == &entry && l == digestLine ? goodDigest : asWritten(look, e, l);
    };
    const bool sizeAtFault =
        digestLine &&
        refusal(withEntries(look, number - 1, number, withGoodDigest), config) == message;
    key = sizeAtFault ? "size" : "sha512";
    line = fieldLine(look, entry, key);
    if (!line) {
      return describeEntry(entry) + ": no " + key + " key";
    }
  }
  return describeEntry(entry) + ": key " + key + ", line " + std::to_string(*line);
}

const std::set<std::string>& lineRefusals() {
  static const std::set<std::string> messages = {"Invalid feed encoding",  "Duplicate feed field",
                                                 "Invalid feed field",     "Invalid files list",
                                                 "Unsupported files list", "Invalid YAML scalar",
                                                 "Unsupported YAML scalar"};
  return messages;
}

}  // namespace

Look look(std::string_view text, const Config& config) {
  Look result;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    result.lines.emplace_back(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  bool inside = false;
  for (std::size_t i = 0; i < result.lines.size(); ++i) {
    const std::string& line = result.lines[i];
    const std::size_t number = i + 1;
    if (isBlank(line)) {
      continue;
    }
    if (line.front() == ' ') {
      if (!inside) {
        continue;
      }
      if (line.starts_with("  - url:")) {
        Entry entry;
        entry.number = result.entries.size() + 1;
        entry.line = entry.lastLine = number;
        entry.url = valueOf(line);
        entry.name = nameOf(entry.url, config);
        result.entries.push_back(std::move(entry));
      } else if (!result.entries.empty()) {
        result.entries.back().lastLine = number;
      }
      continue;
    }
    inside = false;
    if (line.starts_with("version:") && !result.versionLine) {
      result.versionLine = number;
      result.version = valueOf(line);
    } else if (line.starts_with("files:") && !result.filesList) {
      result.filesList = inside = true;
    }
  }
  return result;
}

std::string locate(std::string_view text, const Config& config, const std::exception& error) {
  const std::string message = error.what();
  const Look feed = look(text, config);
  const bool jsonError = dynamic_cast<const nlohmann::json::exception*>(&error) != nullptr;
  if (jsonError || lineRefusals().contains(message)) {
    return locateLine(feed, config, message);
  }
  if (message == "Missing release version") {
    return "no top-level version key";
  }
  if (message == "Invalid version" && feed.versionLine) {
    return "key version, line " + std::to_string(*feed.versionLine);
  }
  if (message == "No compatible release artifacts") {
    if (!feed.filesList) {
      return "no files list";
    }
    return feed.entries.empty() ? "the files list has no entry" : "no entry names a .dmg file";
  }
  if (message == "Untrusted download URL") {
    try {
      (void)config.url(config.channelURL);
    } catch (const std::exception&) {
      return "the configuration's channelURL " + config.channelURL;
    }
  }
  return locateEntry(feed, config, message);
}

}  // namespace FeedLook
