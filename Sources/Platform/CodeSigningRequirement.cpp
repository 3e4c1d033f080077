/*
 * Turns the text of a signing requirement into a list of clauses in two passes. The tokenizer
 * splits the whole text first, then a recursive-descent parser walks the tokens with a single
 * position that moves forward only. Clauses are joined by "and", and no other connective exists. A
 * failure in either pass ends the work with requirementInvalid, so a caller gets the complete
 * clause list or none.
 */
#include <cctype>
#include <optional>

#include "Platform/CodeSigning.hpp"

// --- Security-critical: the requirement compiler. Anything it does not fully understand is
// refused, so that a requirement can never be weaker than its text reads. ---

namespace Platform::CodeSigning {
namespace {

// The type keeps quoted text apart from bare words, so a quoted "and" is a value and cannot act as
// a keyword.
struct Token {
  enum class Type { word, string, open, close, equals };
  Type type;
  std::string text;
};

bool isWordCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Splits the text into tokens; nothing for any character outside the language.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '[' || c == ']' || c == '=') {
      tokens.push_back({c == '['   ? Token::Type::open
                        : c == ']' ? Token::Type::close
                                   : Token::Type::equals,
                        std::string(1, c)});
      ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      std::string value;
      for (; end < text.size() && text[end] != '"'; ++end) {
        auto byte = static_cast<unsigned char>(text[end]);
        // Control characters and the backslash are refused because there are no escapes: a value
        // is exactly the bytes between its quotes, and a quote can never be part of one.
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
          return std::nullopt;
        }
        value.push_back(text[end]);
      }
      if (end >= text.size()) {
        return std::nullopt;  // an unterminated string
      }
      tokens.push_back({Token::Type::string, std::move(value)});
      i = end + 1;
    } else if (isWordCharacter(c)) {
      // The dot counts as a word character, so subject.OU arrives as one word rather than three
      // tokens.
      std::size_t end = i;
      while (end < text.size() && isWordCharacter(text[end])) {
        ++end;
      }
      tokens.push_back({Token::Type::word, std::string(text.substr(i, end - i))});
      i = end;
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::optional<std::vector<Requirement::Clause>> requirement() {
    std::vector<Requirement::Clause> clauses;
    // At least one clause is required, and each "and" must be followed by another, so a trailing
    // "and" is refused.
    do {
      auto next = clause();
      if (!next) {
        return std::nullopt;
      }
      clauses.push_back(std::move(*next));
    } while (word("and"));
    // Leftover tokens mean that part of the text was not understood; returning the clauses read so
    // far would drop a condition.
    if (position_ != tokens_.size()) {
      return std::nullopt;
    }
    return clauses;
  }

 private:
  std::optional<Requirement::Clause> clause() {
    if (word("anchor")) {
      // A partial match has already moved the position, which is harmless because the whole parse
      // then fails. Plain "anchor apple" ends here.
      if (word("apple") && word("generic")) {
        return Requirement::Clause{Requirement::Kind::anchorAppleGeneric, {}};
      }
      return std::nullopt;
    }
    if (word("identifier")) {
      if (auto value = string()) {
        return Requirement::Clause{Requirement::Kind::identifier, std::move(*value)};
      }
      return std::nullopt;
    }
    if (word("certificate")) {
      // For certificate leaf[subject.OU] = "TEAM" the && chain takes leaf, the opening bracket,
      // subject.OU, the closing bracket and the equals sign in that order, leaving the string TEAM
      // as the value.
      if (word("leaf") && symbol(Token::Type::open) && word("subject.OU") &&
          symbol(Token::Type::close) && symbol(Token::Type::equals)) {
        if (auto value = string()) {
          return Requirement::Clause{Requirement::Kind::leafSubjectOU, std::move(*value)};
        }
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

  // Moves past the token only when it matches, so the caller can try the next alternative from the
  // same place.
  bool word(std::string_view expected) {
    if (position_ < tokens_.size() && tokens_[position_].type == Token::Type::word &&
        tokens_[position_].text == expected) {
      ++position_;
      return true;
    }
    return false;
  }

  bool symbol(Token::Type type) {
    if (position_ < tokens_.size() && tokens_[position_].type == type) {
      ++position_;
      return true;
    }
    return false;
  }

  std::optional<std::string> string() {
    if (position_ < tokens_.size() && tokens_[position_].type == Token::Type::string) {
      return tokens_[position_++].text;
    }
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace

Result<Requirement> createRequirement(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens || tokens->empty()) {
    return {requirementInvalid, std::nullopt};
  }
  auto clauses = Parser(std::move(*tokens)).requirement();
  if (!clauses) {
    return {requirementInvalid, std::nullopt};
  }
  return {success, Requirement(std::move(*clauses))};
}

}  // namespace Platform::CodeSigning

// --- End of security-critical section. ---
