#include "InstallerCore/ResponseHead.hpp"

#include <strings.h>

namespace InstallerCore {
namespace {

std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ResponseHead::Line ResponseHead::read(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    fields_.clear();
    return Line::statusLine;
  }
  if (line == "\r\n" || line == "\n") {
    return Line::end;
  }
  if (line.empty()) {
    return Line::field;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    fields_.back().second.append(" ").append(trimmed(line));  // obsolete line folding
    return Line::field;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return Line::field;  // not a field: ignored
  }
  std::string name(line.substr(0, colon));
  std::string value = trimmed(line.substr(colon + 1));
  for (auto& [known, existing] : fields_) {
    if (sameName(known, name)) {
      existing.append(", ").append(value);
      return Line::field;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  return Line::field;
}

std::optional<std::string> ResponseHead::field(std::string_view name) const {
  for (const auto& [known, value] : fields_) {
    if (sameName(known, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace InstallerCore
