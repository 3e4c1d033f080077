#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace Platform {

// An ICU regular expression over UTF-8 text. Patterns carry their own anchors; `search` looks
// for a match anywhere in the text, as the installer's patterns are written for. ICU semantics
// apply: `$` also matches before a final line terminator and `\d` is any Unicode decimal digit.
class Regex {
 public:
  // Throws std::invalid_argument when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);

  bool search(std::string_view text) const;

  // `literal` with every pattern metacharacter escaped, so that it matches only itself.
  static std::string escape(std::string_view literal);

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> pattern_;
};

}  // namespace Platform
