#include "InstallerCore/TextShapes.hpp"

#include <algorithm>

namespace InstallerCore::TextShapes {
namespace {

constexpr char32_t replacement = U'\uFFFD';

// The code point at the start of `text` and its length in bytes; an ill-formed sequence reads as
// U+FFFD one byte long, which no shape here contains.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) {
    return {replacement, 1};
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) {
      return {replacement, 1};
    }
    c = (c << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < smallest[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    return {replacement, 1};
  }
  return {c, length};
}

bool isLineTerminator(char32_t c) {
  return (c >= U'\n' && c <= U'\r') || c == U'\u0085' || c == U'\u2028' || c == U'\u2029';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Removes `prefix` from the front of `text`, when it is there.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::size_t wellFormedLength(std::string_view text) noexcept {
  // An encoded U+FFFD is three bytes long: one byte of it means an ill-formed start.
  const auto [c, length] = decode(text);
  return c == replacement && length == 1 ? 0 : length;
}

bool isWhiteSpace(char32_t c) noexcept {
  switch (c) {
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return (c >= U'\t' && c <= U'\r') || (c >= U'\u2000' && c <= U'\u200A');
  }
}

bool isLineEnd(std::string_view rest) noexcept {
  if (rest.empty() || rest == "\r\n") {
    return true;
  }
  const auto [c, length] = decode(rest);
  return length == rest.size() && isLineTerminator(c);
}

bool isDigits(std::string_view text) noexcept {
  const auto digits =
      static_cast<std::size_t>(std::find_if_not(text.begin(), text.end(), isDigit) - text.begin());
  return digits > 0 && isLineEnd(text.substr(digits));
}

bool isCachedImageName(std::string_view name, bool orValidator) noexcept {
  const auto hexDigits =
      static_cast<std::size_t>(std::find_if_not(name.begin(), name.end(), isHex) - name.begin());
  if (hexDigits != 64 && hexDigits != 128) {
    return false;
  }
  name.remove_prefix(hexDigits);
  if (!consume(name, ".dmg")) {
    return false;
  }
  return isLineEnd(name) || (orValidator && consume(name, ".etag") && isLineEnd(name));
}

bool isBlockMapSizeLine(std::string_view line) noexcept {
  if (!consume(line, "    blockMapSize: ")) {
    return false;
  }
  const auto digits =
      static_cast<std::size_t>(std::find_if_not(line.begin(), line.end(), isDigit) - line.begin());
  if (digits == 0) {
    return false;
  }
  line.remove_prefix(digits);
  // Every line terminator is white space too, so a final one needs no rule of its own here.
  while (!line.empty()) {
    const auto [c, length] = decode(line);
    if (!isWhiteSpace(c)) {
      return false;
    }
    line.remove_prefix(length);
  }
  return true;
}

bool isReleaseImageName(std::string_view name, std::string_view version) noexcept {
  if (!consume(name, "Talvo-") || !consume(name, version)) {
    return false;
  }
  consume(name, "-arm64");
  return consume(name, ".dmg") && isLineEnd(name);
}

}  // namespace InstallerCore::TextShapes
