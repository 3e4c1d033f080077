#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The release feed's body as it arrives. A server or a proxy may code it with gzip although the
// request asks for none; it is decoded here, and bounded both as sent and as decoded, so that a
// small coded body cannot expand into a large one. A captive portal's login page in place of the
// feed is told apart from a feed by its type or by its first bytes.
namespace InstallerCore {

// The content codings a "Content-Encoding" field names, lower case and in order, "identity"
// left out: empty when the body is sent as it is.
std::vector<std::string> contentCodings(std::optional<std::string_view> contentEncoding);

// Whether a "Content-Type" field names HTML ("text/html" or "application/xhtml+xml", any
// parameters and any case).
bool isWebPageType(std::optional<std::string_view> contentType);

// Whether a body begins as a web page does: after white space (and a UTF-8 byte order mark), one
// of the tags a browser sniffs HTML by ("<!DOCTYPE HTML", "<html", "<head", "<body", "<script",
// "<!--", …, in any case) followed by a space or ">". Looks at the first 512 bytes at most.
bool looksLikeWebPage(std::string_view body);

class FeedBody {
 public:
  // The body of a response with these head fields, of at most `limit` bytes sent and at most
  // `limit` decoded. Throws InstallerError("Release server answered with a web page") for an
  // HTML type, and InstallerError("Download sent with a content coding") for any coding other
  // than a single gzip.
  FeedBody(std::optional<std::string_view> contentType,
           std::optional<std::string_view> contentEncoding, std::int64_t limit);
  ~FeedBody();
  FeedBody(FeedBody&&) noexcept;
  FeedBody& operator=(FeedBody&&) noexcept;

  // Takes the next bytes as sent. Throws InstallerError("Download exceeds expected size") past
  // the limit (sent or decoded), InstallerError("Invalid HTTP response") for bytes that are not
  // gzip where gzip was announced, and the web page error as soon as the first bytes show one.
  void add(std::string_view chunk);

  // The bytes sent so far.
  std::int64_t received() const noexcept { return received_; }

  // The whole body, decoded. Throws InstallerError("Incomplete download") for a gzip stream cut
  // short, and the web page error for a short page.
  std::string finish();

 private:
  struct Inflation;

  void keep(std::string_view decoded);
  void sniff();

  std::unique_ptr<Inflation> inflation_;  // none: the body is sent as it is
  std::int64_t limit_;
  std::int64_t received_ = 0;
  std::string text_;
  bool sniffed_ = false;
};

}  // namespace InstallerCore
