#include "Platform/URL.hpp"

#include <uriparser/Uri.h>

#include <memory>
#include <stdexcept>

namespace Platform {
namespace {

// Owns a parsed uriparser structure; the text it points into must outlive it.
struct ParsedURI {
  UriUriA uri{};
  bool parsed = false;
  ParsedURI() = default;
  ParsedURI(const ParsedURI&) = delete;
  ParsedURI& operator=(const ParsedURI&) = delete;
  ~ParsedURI() {
    if (parsed) {
      uriFreeUriMembersA(&uri);
    }
  }
};

void parse(const std::string& text, ParsedURI& into) {
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&into.uri, text.data(), text.data() + text.size(), &errorPosition) !=
      URI_SUCCESS) {
    // uriparser frees what it allocated on failure.
    throw std::invalid_argument("Not a URL reference: " + text);
  }
  into.parsed = true;
}

std::optional<std::string> range(const UriTextRangeA& text) {
  if (!text.first) {
    return std::nullopt;
  }
  return std::string(text.first, text.afterLast);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

}  // namespace

URL::URL(std::string_view text) : text_(text) {
  // uriparser validates the whole text against RFC 3986; the components are then cut from the
  // text as written (RFC 3986 appendix B), so nothing is normalised. uriparser's own ranges
  // are used only where they point into the text (it points an empty host at a constant).
  ParsedURI parsed;
  parse(text_, parsed);
  const UriUriA& uri = parsed.uri;
  const std::string_view whole(text_);
  auto within = [&](const UriTextRangeA& range) {
    return range.first && range.first >= whole.data() &&
           range.afterLast <= whole.data() + whole.size() && range.first <= range.afterLast;
  };

  std::size_t position = 0;
  if (within(uri.scheme)) {
    scheme_ = range(uri.scheme).value_or("");
    position = scheme_.size() + 1;  // the scheme and its colon
  }
  if (whole.substr(position, 2) == "//") {
    position += 2;
    auto authorityEnd = whole.find_first_of("/?#", position);
    if (authorityEnd == std::string_view::npos) {
      authorityEnd = whole.size();
    }
    auto authority = whole.substr(position, authorityEnd - position);
    if (auto at = authority.find('@'); at != std::string_view::npos) {
      auto userInfo = authority.substr(0, at);
      if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
        user_ = std::string(userInfo.substr(0, colon));
        password_ = std::string(userInfo.substr(colon + 1));
      } else {
        user_ = std::string(userInfo);
      }
      authority.remove_prefix(at + 1);
    }
    if (within(uri.hostText)) {
      host_ = range(uri.hostText).value_or("");
    }
    // The port follows the host (after a closing bracket for an IP literal).
    auto hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
    if (hostEnd == std::string_view::npos) {
      hostEnd = 0;
    }
    if (auto colon = authority.find(':', hostEnd); colon != std::string_view::npos) {
      auto port = authority.substr(colon + 1);
      if (!port.empty()) {
        long long value = 0;
        for (char c : port) {
          if (c < '0' || c > '9' || value > 65535) {
            value = -1;
            break;
          }
          value = value * 10 + (c - '0');
        }
        port_ = value > 65535 ? -1 : static_cast<int>(value);
      }
    }
    position = authorityEnd;
  }
  auto pathEnd = whole.find_first_of("?#", position);
  if (pathEnd == std::string_view::npos) {
    pathEnd = whole.size();
  }
  path_ = std::string(whole.substr(position, pathEnd - position));
  if (pathEnd < whole.size() && whole[pathEnd] == '?') {
    auto queryEnd = whole.find('#', pathEnd + 1);
    if (queryEnd == std::string_view::npos) {
      queryEnd = whole.size();
    }
    query_ = std::string(whole.substr(pathEnd + 1, queryEnd - pathEnd - 1));
    pathEnd = queryEnd;
  }
  if (pathEnd < whole.size() && whole[pathEnd] == '#') {
    fragment_ = std::string(whole.substr(pathEnd + 1));
  }
}

std::string URL::lastPathComponent() const {
  std::string_view path(path_);
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  auto slash = path.rfind('/');
  return percentDecoded(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

URL URL::resolved(std::string_view reference) const {
  std::string referenceText(reference);
  ParsedURI base;
  parse(text_, base);
  ParsedURI relative;
  parse(referenceText, relative);
  ParsedURI result;
  if (uriAddBaseUriExA(&result.uri, &relative.uri, &base.uri, URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS) {
    throw std::invalid_argument("Cannot resolve URL reference: " + referenceText);
  }
  result.parsed = true;
  int required = 0;
  if (uriToStringCharsRequiredA(&result.uri, &required) != URI_SUCCESS) {
    throw std::invalid_argument("Cannot resolve URL reference: " + referenceText);
  }
  std::string text(static_cast<std::size_t>(required) + 1, '\0');
  if (uriToStringA(text.data(), &result.uri, required + 1, nullptr) != URI_SUCCESS) {
    throw std::invalid_argument("Cannot resolve URL reference: " + referenceText);
  }
  text.resize(static_cast<std::size_t>(required));
  // uriparser writes an IPv6 literal out in full ("[::1]" as eight groups of four digits); put
  // back the literal as it was written, so that the host still reads as the allowed one. Its
  // bracket is the first in the text: neither the scheme nor user information can hold one.
  if (result.uri.hostData.ip6 && result.uri.hostText.first) {
    const auto open = text.find('[');
    const auto close = text.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      text.replace(open + 1, close - open - 1,
                   std::string(result.uri.hostText.first, result.uri.hostText.afterLast));
    }
  }
  return URL(text);
}

}  // namespace Platform
