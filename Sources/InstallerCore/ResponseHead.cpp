#include "InstallerCore/ResponseHead.hpp"

#include <algorithm>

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

// ASCII case only, as HTTP's names have: strncasecmp would follow the locale and stop at a NUL.
char lowered(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lowered(x) == lowered(y); });
}

}  // namespace

ResponseHead::Line ResponseHead::read(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    clear();
    return Line::statusLine;
  }
  if (line == "\r\n" || line == "\n") {
    continued_.reset();
    return Line::end;
  }
  if (line.empty()) {
    return Line::field;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: part of the field of the line before, which need not be the last
    // field when that line repeated an earlier one. Continuing no field, it is ignored.
    if (continued_) {
      fields_[*continued_].second.append(" ").append(trimmed(line));
    }
    return Line::field;
  }
  continued_.reset();
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return Line::field;  // not a field: ignored
  }
  std::string name(line.substr(0, colon));
  std::string value = trimmed(line.substr(colon + 1));
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (sameName(fields_[i].first, name)) {
      fields_[i].second.append(", ").append(value);
      continued_ = i;
      return Line::field;
    }
  }
  fields_.emplace_back(std::move(name), std::move(value));
  continued_ = fields_.size() - 1;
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
