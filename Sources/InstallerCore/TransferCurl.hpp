#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "Platform/URL.hpp"

// libcurl pieces of the transfer engine: owning handles, one-time initialisation, and the check
// that libcurl reads a vetted URL the way the URL policy did.
namespace InstallerCore {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// curl_global_init, once per process; throws Platform::URLError when it fails.
void initialiseCurlOnce();

// Appends a line to a libcurl string list; throws std::bad_alloc.
void append(HeaderList& list, const std::string& line);

// Whether a network failure's code (Platform::URLError) is a server certificate that fails
// verification: expired, for another name, of an unknown issuer, not the pinned key, its status
// refused. A retry meets the same certificate.
bool isCertificateFailure(int code) noexcept;

// Throws InstallerError("Untrusted download URL") unless libcurl parses `text` to the scheme
// "https", the host of `vetted`, no user information, and port 443 or none.
void requireSameTarget(const std::string& text, const Platform::URL& vetted);

}  // namespace InstallerCore
