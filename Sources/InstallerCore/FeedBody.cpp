/*
 * Collects a release feed's body chunk by chunk, undoing gzip where the response head announced
 * it, and refuses web pages and oversized bodies. The constructor judges the head fields and
 * creates an Inflation only for a gzip body. Each add() counts the bytes as sent, then passes them
 * to keep() directly or through zlib; keep() bounds the decoded text and starts the one web page
 * check once 512 bytes are held. finish() comes last: it demands a completed gzip stream, checks
 * bodies too short for the earlier check, and hands the text over.
 */
#include "InstallerCore/FeedBody.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <new>

#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {
namespace {

const std::string webPageMessage = "Release server answered with a web page";
const std::string codingMessage = "Download sent with a content coding";

// The bytes looked at to tell a web page from a feed.
constexpr std::size_t sniffLength = 512;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Touches only A to Z, so the result does not depend on the locale and bytes of multi-byte
// characters pass unchanged.
std::string lowerASCII(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

// Only `text` is lowered, so `prefix` must already be lower case or it can never match.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lowerASCII(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Splits at commas and skips empty members: " GZIP, identity," gives {"gzip"}. An absent field
// reads as an empty one and gives an empty list.
std::vector<std::string> contentCodings(std::optional<std::string_view> contentEncoding) {
  std::vector<std::string> codings;
  std::string_view rest = contentEncoding.value_or("");
  while (true) {
    const auto comma = rest.find(',');
    const auto coding = lowerASCII(trimmed(rest.substr(0, comma)));
    if (!coding.empty() && coding != "identity") {
      codings.push_back(coding);
    }
    if (comma == std::string_view::npos) {
      return codings;
    }
    rest.remove_prefix(comma + 1);
  }
}

bool isWebPageType(std::optional<std::string_view> contentType) {
  if (!contentType) {
    return false;
  }
  // Parameters are cut at the first semicolon, so "Text/HTML; charset=utf-8" compares as
  // "text/html"; without one, find() returns npos and the whole value is taken.
  const auto type = lowerASCII(trimmed(contentType->substr(0, contentType->find(';'))));
  return type == "text/html" || type == "application/xhtml+xml";
}

bool looksLikeWebPage(std::string_view body) {
  body = body.substr(0, sniffLength);
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  }
  while (!body.empty() && isSpace(body.front())) {
    body.remove_prefix(1);
  }
  // The tags by which browsers sniff HTML; each must end the tag's name.
  constexpr std::array<std::string_view, 17> tags = {"<!doctype html",
                                                     "<html",
                                                     "<head",
                                                     "<script",
                                                     "<iframe",
                                                     "<h1",
                                                     "<div",
                                                     "<font",
                                                     "<table",
                                                     "<a",
                                                     "<style",
                                                     "<title",
                                                     "<b",
                                                     "<body",
                                                     "<br",
                                                     "<p",
                                                     "<!--"};
  for (auto tag : tags) {
    // The size test keeps the read of the next character in bounds, so a body that stops right
    // after the tag does not match. For "<br>", the entry "<b" fails on the 'r' and "<br" then
    // matches on the '>'.
    if (startsWithIgnoringCase(body, tag) && body.size() > tag.size()) {
      const char next = body[tag.size()];
      if (next == '>' || isSpace(next)) {
        return true;
      }
    }
  }
  return false;
}

// A gzip decoder (zlib's inflate with the gzip wrapper); a body may hold several members.
struct FeedBody::Inflation {
  Inflation() {
    // Adding 16 to the window bits makes zlib accept the gzip wrapper only; a bare zlib stream is
    // an error.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Inflation() { inflateEnd(&stream); }
  // zlib's internal state points back to its z_stream, so the struct must stay at one address.
  // FeedBody holds it by unique_ptr, which lets the body move without moving the stream.
  Inflation(const Inflation&) = delete;
  Inflation& operator=(const Inflation&) = delete;

  z_stream stream{};
  bool ended = false;  // the last member is complete
};

FeedBody::FeedBody(std::optional<std::string_view> contentType,
                   std::optional<std::string_view> contentEncoding, std::int64_t limit)
    : limit_(limit) {
  // The type is judged before the coding, so an HTML page sent with an unsupported coding is still
  // reported as a web page.
  require(!isWebPageType(contentType), webPageMessage);
  const auto codings = contentCodings(contentEncoding);
  if (codings.empty()) {
    return;
  }
  require(codings.size() == 1 && (codings[0] == "gzip" || codings[0] == "x-gzip"), codingMessage);
  inflation_ = std::make_unique<Inflation>();
}

// Defaulted here, where Inflation is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
FeedBody::~FeedBody() = default;
FeedBody::FeedBody(FeedBody&&) noexcept = default;
FeedBody& FeedBody::operator=(FeedBody&&) noexcept = default;

void FeedBody::add(std::string_view chunk) {
  // Checked before anything is counted or decoded, which keeps received_ within limit_ and the
  // subtraction from going negative. With a limit of 1000 and 900 received, a chunk of 101 bytes
  // is refused.
  require(
      static_cast<std::uint64_t>(chunk.size()) <= static_cast<std::uint64_t>(limit_ - received_),
      "Download exceeds expected size");
  received_ += static_cast<std::int64_t>(chunk.size());
  if (!inflation_) {
    keep(chunk);
    return;
  }
  z_stream& stream = inflation_->stream;
  // Never more than a chunk of the sent body at once, well within zlib's unsigned counts.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  stream.avail_in = static_cast<uInt>(chunk.size());
  std::array<char, 16 * 1024> decoded{};
  while (stream.avail_in > 0) {
    // The reset waits until more input exists, so a body that stops after a member stays ended and
    // passes finish(). Further bytes must form another gzip member, or inflate reports an error.
    if (inflation_->ended) {
      // Another member follows.
      require(inflateReset(&stream) == Z_OK, "Invalid HTTP response");
      inflation_->ended = false;
    }
    stream.next_out = reinterpret_cast<Bytef*>(decoded.data());
    stream.avail_out = static_cast<uInt>(decoded.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with the present input and output space;
    // it is not a sign of corrupt data.
    require(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR,
            "Invalid HTTP response");
    keep(std::string_view(decoded.data(), decoded.size() - stream.avail_out));
    if (result == Z_STREAM_END) {
      inflation_->ended = true;
    } else if (result == Z_BUF_ERROR) {
      break;  // nothing more can be made of the input so far
    }
  }
  // Output zlib still holds once the input is used up.
  while (!inflation_->ended) {
    stream.next_out = reinterpret_cast<Bytef*>(decoded.data());
    stream.avail_out = static_cast<uInt>(decoded.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    require(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR,
            "Invalid HTTP response");
    const std::size_t made = decoded.size() - stream.avail_out;
    keep(std::string_view(decoded.data(), made));
    inflation_->ended = result == Z_STREAM_END;
    // A full buffer with Z_OK may mean more output is waiting, so the loop goes on until a call
    // yields nothing or reports another result.
    if (made == 0 || result != Z_OK) {
      break;
    }
  }
}

std::string FeedBody::finish() {
  // A gzip body without any bytes also fails here, because `ended` starts out false.
  require(!inflation_ || inflation_->ended, "Incomplete download");
  sniff();
  return std::move(text_);
}

// Both paths of add() store text only through here, so text_ never outgrows limit_ and the
// unsigned subtraction cannot wrap.
void FeedBody::keep(std::string_view decoded) {
  require(static_cast<std::uint64_t>(decoded.size()) <=
              static_cast<std::uint64_t>(limit_) - text_.size(),
          "Download exceeds expected size");
  text_.append(decoded);
  if (text_.size() >= sniffLength) {
    sniff();
  }
}

void FeedBody::sniff() {
  // Once is enough: the check reads no further than the first 512 bytes, and it runs either when
  // those are present or when the body is finished.
  if (!sniffed_) {
    sniffed_ = true;
    require(!looksLikeWebPage(text_), webPageMessage);
  }
}

}  // namespace InstallerCore
