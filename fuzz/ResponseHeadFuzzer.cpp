// Any bytes as the head lines of responses, cut where libcurl cuts them (after each LF, the line
// end kept), through the response-head reader: it may only keep the promises of its interface. A
// status line drops the fields, the empty line ends the head and changes nothing, a field line
// changes its own field only, a field given twice is one value joined by ", ", a continuation
// continues the field of the line before it and nothing else, names are looked up without regard to
// case and by nothing else, and clear() makes it a new reader.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InstallerCore/ResponseHead.hpp"

namespace {

using InstallerCore::ResponseHead;
using Line = ResponseHead::Line;
using Fields = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void broken(const char* promise) {
  std::fprintf(stderr, "response head: %s\n", promise);
  std::abort();
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string mapped(std::string_view text, char (*map)(char)) {
  std::string result(text);
  for (char& c : result) {
    c = map(c);
  }
  return result;
}

std::optional<std::string> expected(const Fields& fields, std::string_view name) {
  for (const auto& [known, value] : fields) {
    if (sameName(known, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> deliveredLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    auto end = bytes.find('\n');
    auto length = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

// Every field is found under its name in any case, and a name that differs in more than case
// finds only what a field of that name holds: nothing, or that field.
void checkLookups(const ResponseHead& head) {
  const Fields& fields = head.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t j = i + 1; j < fields.size(); ++j) {
      if (sameName(fields[i].first, fields[j].first)) {
        broken("a field given twice is two fields");
      }
    }
  }
  for (const auto& [name, value] : fields) {
    if (head.field(name) != value || head.field(mapped(name, lower)) != value ||
        head.field(mapped(name, upper)) != value) {
      broken("a field is not found under its name in another case");
    }
    std::vector<std::string> others{name + "x"};
    if (!name.empty()) {
      others.push_back(name.substr(0, name.size() - 1));
      others.push_back(name);
      others.back().back() ^= 1;  // never its other case: cases differ in 0x20
    }
    for (const auto& other : others) {
      if (head.field(other) != expected(fields, other)) {
        broken("a lookup finds a field of another name");
      }
    }
  }
  for (std::string_view used : {"Location", "Content-Range", "ETag"}) {
    if (head.field(used) != expected(fields, used)) {
      broken("a field the transfer uses is looked up wrong");
    }
  }
}

// What a continuation line may do: lengthen the value of the field it continues, or, when it
// continues none, nothing.
void checkContinuation(const Fields& before, const Fields& after,
                       const std::optional<std::string>& continued) {
  if (after.size() != before.size()) {
    broken("a continuation line added a field");
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& [name, value] = after[i];
    if (name != before[i].first) {
      broken("a continuation line renamed a field");
    }
    if (continued && name == *continued) {
      if (value.size() <= before[i].second.size() || !value.starts_with(before[i].second)) {
        broken("a continuation line did not lengthen the field it continues");
      }
    } else if (value != before[i].second) {
      broken("a continuation line changed a field it does not continue");
    }
  }
}

std::vector<Line> readAll(ResponseHead& head, const std::vector<std::string_view>& lines) {
  std::vector<Line> kinds;
  for (auto line : lines) {
    kinds.push_back(head.read(line));
  }
  return kinds;
}

// Reads the lines and checks each one.
void readChecked(ResponseHead& head, const std::vector<std::string_view>& lines) {
  // The name, as the reader keeps it, of the field that the line before was a line of.
  std::optional<std::string> continued;
  for (auto line : lines) {
    const Fields before = head.fields();
    const Line kind = head.read(line);
    const Fields& after = head.fields();
    if (line.starts_with("HTTP/")) {
      if (kind != Line::statusLine || !after.empty()) {
        broken("a status line did not begin a new response");
      }
      continued.reset();
    } else if (line == "\r\n" || line == "\n") {
      if (kind != Line::end || after != before) {
        broken("the empty line did not just end the head");
      }
      checkLookups(head);
      continued.reset();
    } else if (kind != Line::field) {
      broken("a line that is no status line and not empty was not read as a field");
    } else if (line.empty()) {
      if (after != before) {
        broken("an empty delivery changed the fields");
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      checkContinuation(before, after, continued);
    } else if (auto colon = line.find(':'); colon == std::string_view::npos) {
      if (after != before) {
        broken("a line that is no field changed the fields");
      }
      continued.reset();
    } else {
      const auto name = line.substr(0, colon);
      const auto old = expected(before, name);
      const auto now = expected(after, name);
      if (!now || after.size() != before.size() + (old ? 0 : 1)) {
        broken("a field line did not give exactly its field");
      }
      if (old && !now->starts_with(*old + ", ")) {
        broken("a repeated field's values are not joined by \", \"");
      }
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (after[i].first != before[i].first ||
            (!sameName(before[i].first, name) && after[i].second != before[i].second)) {
          broken("a field line changed another field");
        }
      }
      continued.reset();
      for (const auto& field : after) {
        if (sameName(field.first, name)) {
          continued = field.first;
        }
      }
    }
  }
  checkLookups(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = deliveredLines(std::string_view(reinterpret_cast<const char*>(data), size));
  ResponseHead head;
  readChecked(head, lines);

  const Fields read = head.fields();
  head.clear();
  if (!head.fields().empty()) {
    broken("clear() left fields");
  }
  for (const auto& [name, value] : read) {
    if (head.field(name)) {
      broken("clear() left a field to be found");
    }
  }
  // A transfer clears its reader between requests: the next response must be read as a new
  // reader reads it.
  ResponseHead fresh;
  if (readAll(head, lines) != readAll(fresh, lines) || head.fields() != fresh.fields()) {
    broken("a cleared reader reads differently from a new one");
  }
  return 0;
}
