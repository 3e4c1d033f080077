#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform {

// An absolute or relative URL reference (RFC 3986), kept exactly as it was written: no case
// folding, no normalisation, no percent-decoding of the stored text. Components are views of
// that text. Throws std::invalid_argument when the text is not a URL reference.
class URL {
 public:
  explicit URL(std::string_view text);

  const std::string& absoluteString() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& host() const noexcept { return host_; }
  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& query() const noexcept { return query_; }
  // Absent when not written; an empty port (`host:`) counts as absent. Ports that do not fit
  // an int read as -1, so that no policy can mistake them for a real port.
  const std::optional<int>& port() const noexcept { return port_; }
  const std::optional<std::string>& user() const noexcept { return user_; }
  const std::optional<std::string>& password() const noexcept { return password_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // The last segment of the path, percent-decoded (empty for an empty path).
  std::string lastPathComponent() const;

  // RFC 3986 section 5 resolution of `reference` against this URL. Throws
  // std::invalid_argument when the reference does not parse or cannot be resolved.
  URL resolved(std::string_view reference) const;

  friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_, host_, path_;
  std::optional<std::string> query_, user_, password_, fragment_;
  std::optional<int> port_;
};

}  // namespace Platform
