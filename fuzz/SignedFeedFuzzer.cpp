// Any bytes at all, read as a signed release feed: where the signature line is, and what the
// signed content states about itself (feedSerial, feedExpires). Each step may only keep its
// promises or throw InstallerError; anything else (a crash, another exception, an out-of-bounds
// read, a broken promise) ends the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/FeedKeys.hpp"
#include "InstallerCore/SignedFeed.hpp"

namespace {

namespace SignedFeed = InstallerCore::SignedFeed;

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "signed feed broke its promise: %s\n", what);
    std::abort();
  }
}

void checkSplit(std::string_view feed, const SignedFeed::Parts& parts) {
  promise(!parts.content.empty() && parts.content.back() == '\n', "content ends in a line feed");
  promise(feed.substr(0, parts.content.size()) == parts.content, "content is the feed's start");
  // The feed is exactly the content and one canonical signature line.
  promise(std::string(parts.content) + std::string(SignedFeed::signaturePrefix) +
                  InstallerCore::BuildConfig::encodeBase64(parts.signature) + "\n" ==
              feed,
          "feed = content + signature line");
  promise(!parts.signature.empty(), "a signature");
  promise(!parts.content.starts_with("# signature:") &&
              parts.content.find("\n# signature:") == std::string_view::npos,
          "no signature line in the content");
}

void checkValidity(std::string_view content) {
  const auto validity = SignedFeed::validity(content);
  const auto serials = InstallerCore::topLevelValues(content, "feedSerial");
  promise(serials.size() == 1 && SignedFeed::parseSerial(serials.front()) == validity.serial,
          "the serial is the one feedSerial line's");
  promise(validity.expiresMilliseconds >= 0, "an expiry after 1970");
  // The stated form and the instant are one: formatting gives the text back.
  const auto text = SignedFeed::formatTime(validity.expiresMilliseconds);
  promise(SignedFeed::parseTime(text) == validity.expiresMilliseconds, "times round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view feed(reinterpret_cast<const char*>(data), size);
  try {
    const auto parts = SignedFeed::split(feed);
    checkSplit(feed, parts);
    checkValidity(parts.content);
  } catch (const InstallerCore::InstallerError&) {
  }
  // The keys' reader on its own, the whole input as the content.
  try {
    checkValidity(feed);
  } catch (const InstallerCore::InstallerError&) {
  }
  // Any text where a time or a serial stands.
  if (const auto time = SignedFeed::parseTime(feed)) {
    promise(SignedFeed::formatTime(*time) == feed, "a parsed time is its own text");
  }
  if (const auto serial = SignedFeed::parseSerial(feed)) {
    promise(std::to_string(*serial) == feed, "a parsed serial is its own text");
  }
  return 0;
}
