#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {

inline void PrintTo(const Artifact& artifact, std::ostream* out) {
  *out << nlohmann::json(artifact).dump();
}

inline void PrintTo(const Manifest& manifest, std::ostream* out) {
  *out << nlohmann::json(manifest).dump();
}

}  // namespace InstallerCore

namespace FeedTest {

using InstallerCore::Artifact;
using InstallerCore::Config;
using InstallerCore::Manifest;

// The configuration of a build for the release download host and the publisher's web host.
inline Config config() {
  Config config;
  config.installerVersion = "1.0.0";
  config.channelURL = "https://downloads.talvo.example/desktop/mac/latest-mac.yml";
  config.offlineURL = "https://www.talvo.example/download";
  config.allowedHosts = {"downloads.talvo.example", "www.talvo.example"};
  config.macTeamID = "TALVO12345";
  config.bundleID = "com.talvo.desktop";
  config.windowsSignerSHA256 = {"3f8b2c1d9e4a7b6c5d0e1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e"};
  return config;
}

// A feed file's bytes, exactly as stored.
inline std::string fixture(const std::filesystem::path& relative) {
  const auto path = std::filesystem::path(TALVO_FIXTURES_DIR) / "feeds" / relative;
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    throw std::runtime_error("missing fixture " + path.string());
  }
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

inline std::string workedExample() {
  return fixture("latest-mac.yml");
}

// SHA-512 of "abc" and of the empty text (the standard's test vectors), which the worked example
// carries in base64.
inline constexpr std::string_view digestA =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
inline constexpr std::string_view digestB =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
inline constexpr std::string_view base64A =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";
inline constexpr std::string_view base64B =
    "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==";

inline Artifact arm64Artifact() {
  return Artifact{"macos",
                  "arm64",
                  "2.14.0",
                  "12.0.0",
                  "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0-arm64.dmg",
                  148213376,
                  4 * 148213376LL,
                  std::string(digestA)};
}

inline Artifact x64Artifact() {
  return Artifact{"macos",
                  "x64",
                  "2.14.0",
                  "12.0.0",
                  "https://downloads.talvo.example/desktop/mac/Talvo-2.14.0.dmg",
                  152044032,
                  4 * 152044032LL,
                  std::string(digestB)};
}

inline Manifest workedExampleManifest() {
  return Manifest{{arm64Artifact(), x64Artifact()}};
}

// How reading ends, as one comparable text: the reader's message, a marker for the JSON
// reader's own error, or a marker for success. Any other exception escapes and fails the test.
inline constexpr std::string_view jsonReaderError = "(the JSON reader's error)";
inline constexpr std::string_view read = "(read)";

inline std::string outcome(std::string_view bytes, const Config& configuration = config()) {
  try {
    InstallerCore::readUpdateFeed(bytes, configuration);
    return std::string(read);
  } catch (const InstallerCore::InstallerError& error) {
    return error.message();
  } catch (const nlohmann::json::exception&) {
    return std::string(jsonReaderError);
  }
}

// `text` with every occurrence of `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace FeedTest
