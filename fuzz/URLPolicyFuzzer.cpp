// Any text through the URL parser, the URL policy and relative resolution: each may only return
// or throw its own error, and whatever the policy admits must keep the policy's promises.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "InstallerCore/Manifest.hpp"

namespace {

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "URL policy broke its promise: %s\n", what);
    std::abort();
  }
}

const InstallerCore::Config& policy() {
  static const InstallerCore::Config config = [] {
    InstallerCore::Config value;
    value.allowedHosts = {"downloads.talvo.example", "www.talvo.example"};
    return value;
  }();
  return config;
}

void admit(std::string_view text) {
  try {
    const auto url = policy().url(text);
    promise(url.absoluteString() == text, "the text as written");
    promise(url.scheme() == "https", "https only");
    promise(url.host() == "downloads.talvo.example" || url.host() == "www.talvo.example",
            "an allowed host");
    promise(!url.user() && !url.password() && !url.fragment(), "no user, password or fragment");
    promise(!url.port() || *url.port() == 443, "port 443 or none");
    (void)url.lastPathComponent();
  } catch (const InstallerCore::InstallerError& error) {
    promise(error.message() == "Untrusted download URL", "one message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  admit(text);
  try {
    const Platform::URL base("https://downloads.talvo.example/desktop/mac/latest-mac.yml");
    admit(base.resolved(text).absoluteString());
  } catch (const std::invalid_argument&) {
    // Not a URL reference: the caller's own message.
  }
  return 0;
}
