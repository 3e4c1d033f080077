#include "InstallerCore/TransferCurl.hpp"

#include <new>
#include <optional>

#include "InstallerCore/Manifest.hpp"
#include "Platform/URLError.hpp"

namespace InstallerCore {
namespace {

struct CurlURLFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

}  // namespace

void initialiseCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    throw Platform::URLError(initialised, curl_easy_strerror(initialised));
  }
}

void append(HeaderList& list, const std::string& line) {
  curl_slist* extended = curl_slist_append(list.get(), line.c_str());
  if (!extended) {
    throw std::bad_alloc();
  }
  list.release();
  list.reset(extended);
}

// --- Security-critical: the URL handed to libcurl is the one the policy admitted. ---
// The policy parsed the text with our URL parser; libcurl parses it again. Refuse any text on
// which the two disagree about scheme, host, port or user information, so that no quirk of
// either parser can send a request to a host the policy never saw.
void requireSameTarget(const std::string& text, const Platform::URL& vetted) {
  std::unique_ptr<CURLU, CurlURLFree> parsed(curl_url());
  if (!parsed) {
    throw std::bad_alloc();
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || !value) {
      return std::nullopt;
    }
    std::string copy(value);
    curl_free(value);
    return copy;
  };
  bool same = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
              part(CURLUPART_SCHEME) == "https" && part(CURLUPART_HOST) == vetted.host() &&
              !part(CURLUPART_USER) && !part(CURLUPART_PASSWORD);
  if (same) {
    auto port = part(CURLUPART_PORT);
    same = !port || *port == "443";
  }
  require(same, "Untrusted download URL");
}
// --- End of the security-critical part. ---

bool isCertificateFailure(int code) noexcept {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
         code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_SSL_INVALIDCERTSTATUS;
}

}  // namespace InstallerCore
