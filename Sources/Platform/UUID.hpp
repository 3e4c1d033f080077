#pragma once

#include <string>
#include <string_view>

namespace Platform {

// A fresh random (version 4) UUID in the platform's textual form: 36 characters, upper-case
// hexadecimal in groups of 8-4-4-4-12 joined by hyphens. Throws std::runtime_error when the
// system has no random bytes to give.
std::string randomUUID();

// True when `text` is a UUID in textual form: 8-4-4-4-12 hexadecimal digits of either case
// joined by hyphens, nothing before or after.
bool isUUID(std::string_view text);

}  // namespace Platform
