// Any bytes at all, read as a release feed: the reader may only return a manifest that keeps
// every promise its consumers rely on, or throw one of its two kinds of error. Anything else (a
// crash, another exception, an out-of-bounds read, a broken promise) ends the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Config;
using InstallerCore::Manifest;

// Built on the first call and shared by every later input, so no run can depend on what an earlier
// one left. Both addresses have their host in allowedHosts.
const Config& feedConfig() {
  static const Config config = [] {
    Config value;
    value.installerVersion = "1.0.0";
    value.channelURL = "https://downloads.talvo.example/desktop/mac/latest-mac.yml";
    value.offlineURL = "https://www.talvo.example/download";
    value.allowedHosts = {"downloads.talvo.example", "www.talvo.example"};
    value.macTeamID = "TALVO12345";
    value.bundleID = "com.talvo.desktop";
    return value;
  }();
  return config;
}

// Aborts instead of throwing, so a broken promise can't be taken for a refusal by the handlers
// around the reader, and libFuzzer reports the input as a crash.
void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "feed reader broke its promise: %s\n", what);
    std::abort();
  }
}

// True for empty text too, so the caller checks the length of 128 as well.
bool isLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void checkPromises(const Manifest& manifest, const Config& config) {
  promise(!manifest.artifacts.empty(), "at least one artifact");
  std::set<std::string> architectures;
  for (const auto& artifact : manifest.artifacts) {
    promise(artifact.platform == "macos", "platform macos");
    promise(artifact.arch == "arm64" || artifact.arch == "x64", "arch arm64 or x64");
    // insert reports false for a name already in the set; with two names allowed, a manifest holds
    // two artifacts at most.
    promise(architectures.insert(artifact.arch).second, "one artifact per architecture");
    promise(InstallerCore::compareVersion(artifact.appVersion, artifact.appVersion) == 0,
            "a comparable version");
    promise(artifact.appVersion == manifest.artifacts.front().appVersion, "one release version");
    promise(artifact.minOSVersion == "12.0.0", "minimum system 12.0.0");
    promise(artifact.sizeBytes >= 1 && artifact.sizeBytes <= 19'999'999'999, "size in range");
    // At the largest size, 19,999,999,999, this is 79,999,999,996, which needs more than 32 bits.
    promise(artifact.installedSizeBytes == 4 * artifact.sizeBytes, "installed size four times");
    promise(artifact.sha512.size() == 128 && isLowerHex(artifact.sha512), "hex digest");
    // The address must come back character for character, so one that parsing would rewrite fails
    // here.
    promise(config.url(artifact.url).absoluteString() == artifact.url, "an admitted address");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // The same configuration reads and checks, so addresses are judged by the rules they were
    // admitted under.
    checkPromises(InstallerCore::readUpdateFeed(bytes, feedConfig()), feedConfig());
  } catch (const InstallerCore::InstallerError&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
