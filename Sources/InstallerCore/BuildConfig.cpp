/*
 * Serves the values embedded in the build and holds the base64 codec that one of them needs.
 * json() runs the embedded configuration through decodeBase64() and keeps the result in a
 * function-local static, as installerIdentifier() does with its string, so both can hand out
 * references, while stagingTransport() builds a new value on each call. Text that does not decode
 * ends the process, so callers of json() have no error to handle.
 */
#include "InstallerCore/BuildConfig.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Platform/SystemLog.hpp"

namespace InstallerCore::BuildConfig {
namespace Embedded {
extern const char* const configBase64;
extern const char* const installerIdentifier;
extern const char* const stagingCAFile;
extern const std::vector<std::string>& stagingConnectTo();
}  // namespace Embedded

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet, "=" included, so the caller must deal with
// padding first.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to nothing.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text[group + i];
      if (c == '=') {
        // Padding only at the very end, and only in the last two places.
        if (!last || i < 2) {
          return std::nullopt;
        }
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) {
        return std::nullopt;  // a character after padding
      }
      values[i] = sextet(c);
      if (values[i] < 0) {
        return std::nullopt;
      }
    }
    // "TWE=" gives 19, 22, 4 and 0, so the triple is 0x4D6100; with one padding character only its
    // first two bytes, "Ma", are kept.
    std::uint32_t triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    bytes.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (padding < 2) {
      bytes.push_back(static_cast<char>((triple >> 8) & 0xFF));
    }
    if (padding < 1) {
      bytes.push_back(static_cast<char>(triple & 0xFF));
    }
  }
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t triple = static_cast<unsigned char>(bytes[i]) << 16;
    std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    // Without the cast, a byte from 0x80 up could be sign-extended where char is signed and
    // overwrite the bits of the bytes before it.
    if (count > 1)
      triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (count > 2)
      triple |= static_cast<unsigned char>(bytes[i + 2]);
    text.push_back(alphabet[(triple >> 18) & 63]);
    text.push_back(alphabet[(triple >> 12) & 63]);
    text.push_back(count > 1 ? alphabet[(triple >> 6) & 63] : '=');
    text.push_back(count > 2 ? alphabet[triple & 63] : '=');
  }
  return text;
}

const std::string& json() {
  static const std::string document = [] {
    auto decoded = decodeBase64(Embedded::configBase64);
    if (!decoded) {
      Platform::systemLog("Fatal error: %@", "the embedded configuration is not valid base64");
      std::abort();
    }
    return *decoded;
  }();
  return document;
}

const std::string& installerIdentifier() {
  static const std::string identifier = Embedded::installerIdentifier;
  return identifier;
}

std::optional<TransportOptions> stagingTransport() {
  const auto& connectTo = Embedded::stagingConnectTo();
  std::string caFile = Embedded::stagingCAFile;
  // Either setting alone is enough for a substitute transport.
  if (connectTo.empty() && caFile.empty()) {
    return std::nullopt;
  }
  return TransportOptions{connectTo, caFile};
}

}  // namespace InstallerCore::BuildConfig
