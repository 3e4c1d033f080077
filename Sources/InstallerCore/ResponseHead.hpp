#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The header fields of one HTTP response, read line by line as libcurl hands them over. Pure:
// no I/O, no libcurl.
namespace InstallerCore {

class ResponseHead {
 public:
  // What a line was.
  enum class Line {
    statusLine,  // "HTTP/...": a new response begins; the fields so far are dropped
    field,       // a header field, a continuation of one, or a line that is neither
    end,         // the empty line: the head of this response is complete
  };

  // Reads one line (its CR LF or LF included, as libcurl delivers it).
  Line read(std::string_view line);

  // The value of a field, names compared without regard to case; nothing when it is absent. A
  // field given several times is one list value, its values joined by ", ", as HTTP defines.
  std::optional<std::string> field(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept {
    return fields_;
  }
  // Back to the state of a new reader.
  void clear() noexcept {
    fields_.clear();
    continued_.reset();
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  // The field that the line before was a line of: the one a continuation line continues.
  std::optional<std::size_t> continued_;
};

}  // namespace InstallerCore
