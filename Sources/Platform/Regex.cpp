/*
 * Wraps ICU regular expressions for UTF-8 callers. The constructor compiles a pattern once into a
 * shared, read-only object, search() converts its text to UTF-16 and runs a fresh matcher over it,
 * and escape() prepares literal text for use inside a pattern. ICU reports errors through a status
 * value, which is turned into exceptions here.
 */
#include "Platform/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace Platform {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), 0, parseError,
      status));
  if (U_FAILURE(status) || !compiled) {
    throw std::invalid_argument("Invalid regular expression: " + std::string(u_errorName(status)));
  }
  pattern_ = std::make_shared<const Compiled>(Compiled{std::move(compiled)});
}

// Copies share one compiled pattern. Declaring the copy operations suppresses the moves, so a move
// copies too and pattern_ is never left null for search() to dereference.
Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;

bool Regex::search(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The compiled pattern is immutable and shared; each search gets a matcher of its own, so one
  // Regex may be used from several threads.
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The matcher refers to input without copying it, so input must be a named variable that
  // outlives the matcher.
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->pattern->matcher(input, status));
  if (U_FAILURE(status) || !matcher) {
    throw std::runtime_error("Regular expression matcher failed: " +
                             std::string(u_errorName(status)));
  }
  bool found = matcher->find(status);
  if (U_FAILURE(status)) {
    throw std::runtime_error("Regular expression search failed: " +
                             std::string(u_errorName(status)));
  }
  return found;
}

std::string Regex::escape(std::string_view literal) {
  std::string escaped;
  escaped.reserve(literal.size() * 2);
  for (char c : literal) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, which a backslash would split.
    // Letters and digits stay bare because escaping can give them a meaning, as in \d. "a.b"
    // becomes "a\.b".
    bool plain = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                 (byte >= 'A' && byte <= 'Z') || byte >= 0x80 || byte == '_' || byte == '-' ||
                 byte == ' ';
    if (!plain) {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace Platform
