#pragma once

#include <string>
#include <string_view>

namespace Platform {

// The case of a UUID's hexadecimal letters in textual form.
enum class UUIDLetters { upper, lower };

// A fresh random UUID (version 4, RFC 4122 variant) in textual form: 36 characters, hexadecimal
// in groups of 8-4-4-4-12 joined by hyphens. The platform's own form is upper-case. Throws
// std::runtime_error when the system has no random bytes to give.
std::string randomUUID(UUIDLetters letters = UUIDLetters::upper);

// True when `text` is a UUID in textual form: 8-4-4-4-12 hexadecimal digits of either case
// joined by hyphens, nothing before or after.
bool isUUID(std::string_view text);

}  // namespace Platform
