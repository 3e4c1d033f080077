#pragma once

#include <ctime>
#include <optional>

namespace ToolOptions {

// The time that reproducible outputs take instead of the clock: $SOURCE_DATE_EPOCH (seconds
// since 1970, decimal digits only), nothing when it is unset or empty. Throws
// std::invalid_argument when it is set to anything else, so that a typing error never passes for
// a reproducible build.
std::optional<std::time_t> sourceDateEpoch();

}  // namespace ToolOptions
