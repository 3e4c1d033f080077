/*
 * Makes UUID text from sixteen random bytes, six bits of which are overwritten with the version
 * and variant, and checks the shape of such text. The check looks at length, hyphens and digits
 * alone, so it also accepts UUIDs of other versions.
 */
#include "Platform/UUID.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace Platform {

std::string randomUUID(UUIDLetters letters) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("No random bytes for a UUID");
  }
  // Keeps the low four bits and sets the high ones to 0100: 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char upperDigits[] = "0123456789ABCDEF";
  static constexpr char lowerDigits[] = "0123456789abcdef";
  const char* digits = letters == UUIDLetters::upper ? upperDigits : lowerDigits;
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // These are byte indexes; the hyphens land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

bool isUUID(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace Platform
