#include "SourceDate.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ToolOptions {

std::optional<std::time_t> sourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (!value || !*value) {
    return std::nullopt;
  }
  const std::string_view text(value);
  std::int64_t seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Digits only: no sign, no blank, no fraction; and a time that the file system can store.
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      text.front() == '+' || seconds > std::int64_t{253402300799}) {
    throw std::invalid_argument(
        "SOURCE_DATE_EPOCH must be seconds since 1970 in decimal digits, "
        "not \"" +
        std::string(text) + "\"");
  }
  return static_cast<std::time_t>(seconds);
}

}  // namespace ToolOptions
