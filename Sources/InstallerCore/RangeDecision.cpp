#include <charconv>
#include <cstdint>
#include <vector>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {
namespace {

// The pieces of `text` between `separator`s; empty pieces are dropped.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      result.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return result;
}

// Decimal digits with at most one leading sign, within the signed 64-bit range; nothing else
// (no spaces, no empty digit run).
std::optional<std::int64_t> strictInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Parse the magnitude as unsigned so that the most negative value is still reachable.
  std::uint64_t magnitude = 0;
  auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || rest != text.data() + text.size()) {
    return std::nullopt;
  }
  constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > limit + 1) {
      return std::nullopt;
    }
    return magnitude == limit + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

RangeDecision rangeDecision(int status, std::int64_t offset,
                            std::optional<std::string_view> contentRange, std::int64_t total) {
  if (status == 200) {
    return RangeDecision::restart;
  }
  if (status != 206) {
    throw InstallerError("HTTP " + std::to_string(status));
  }
  constexpr std::string_view prefix = "bytes ";
  require(contentRange && contentRange->starts_with(prefix), "Invalid Content-Range");

  const auto parts = pieces(contentRange->substr(prefix.size()), '/');
  std::vector<std::string_view> bounds;
  if (parts.size() == 2) {
    bounds = pieces(parts[0], '-');
  }
  bool matches = parts.size() == 2 && bounds.size() == 2 && strictInteger(bounds[0]) == offset &&
                 strictInteger(parts[1]) == total;
  if (!matches) {
    throw InstallerError("Invalid resumed range: expected offset " + std::to_string(offset) +
                         ", total " + std::to_string(total) + ", got " +
                         std::string(*contentRange));
  }
  auto last = strictInteger(bounds[1]);
  require(last.has_value(), "Invalid range end");
  // total - 1 cannot overflow: total equals a parsed value, and INT64_MIN - 1 is excluded here.
  require(total != INT64_MIN && *last == total - 1, "Incomplete response range");
  return RangeDecision::append;
}

}  // namespace InstallerCore
