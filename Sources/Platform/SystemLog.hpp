#pragma once

#include <string_view>

namespace Platform {

// Writes one line to standard error and to the system log: `format` with its "%@" replaced by
// `description`. Never throws.
void systemLog(std::string_view format, std::string_view description) noexcept;

}  // namespace Platform
