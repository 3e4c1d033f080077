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
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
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
  ParsedURI parsed;
  parse(text_, parsed);
  const UriUriA& uri = parsed.uri;
  const char* begin = text_.data();
  const char* end = begin + text_.size();

  scheme_ = range(uri.scheme).value_or("");
  host_ = range(uri.hostText).value_or("");
  query_ = range(uri.query);
  fragment_ = range(uri.fragment);

  if (auto userInfo = range(uri.userInfo)) {
    if (auto colon = userInfo->find(':'); colon != std::string::npos) {
      user_ = userInfo->substr(0, colon);
      password_ = userInfo->substr(colon + 1);
    } else {
      user_ = *userInfo;
    }
  } else if (uri.hostText.first && uri.hostText.first > begin && uri.hostText.first[-1] == '@') {
    // "https://@host/": an empty user is still a user.
    user_ = "";
  } else if (uri.hostText.first && uri.hostText.first > begin + 1 &&
             uri.hostText.first[-1] == '[' && uri.hostText.first[-2] == '@') {
    user_ = "";
  }

  if (auto port = range(uri.portText); port && !port->empty()) {
    long long value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') {
        value = -1;
        break;
      }
      value = value * 10 + (c - '0');
      if (value > 65535) {
        value = -1;
        break;
      }
    }
    port_ = static_cast<int>(value);
  }

  // The path runs from the end of the authority (or the scheme) to the query or fragment.
  const char* pathStart = begin;
  if (uri.portText.first) {
    pathStart = uri.portText.afterLast;
  } else if (uri.hostText.first) {
    pathStart = uri.hostText.afterLast;
    if (pathStart < end && *pathStart == ']') {
      ++pathStart;
    }
    if (pathStart < end && *pathStart == ':') {
      ++pathStart;  // "host:" with an empty port
    }
  } else if (uri.scheme.first) {
    pathStart = uri.scheme.afterLast + 1;
    // "scheme://" with an empty authority
    if (end - pathStart >= 2 && pathStart[0] == '/' && pathStart[1] == '/' && !uri.hostText.first &&
        uri.hostData.ip4 == nullptr && uri.hostData.ip6 == nullptr) {
      pathStart += 2;
    }
  }
  const char* pathEnd = end;
  if (uri.query.first) {
    pathEnd = uri.query.first - 1;
  } else if (uri.fragment.first) {
    pathEnd = uri.fragment.first - 1;
  }
  if (pathStart > pathEnd) {
    pathStart = pathEnd;
  }
  path_.assign(pathStart, pathEnd);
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
  return URL(text);
}

}  // namespace Platform
