/*
 * Builds signed feeds for tests: a publisher is written to disk, validity lines are appended to a
 * feed, and the result is signed through the openssl command line. Validity lines have to go in
 * before signing, because the signature covers exactly the content passed in.
 */
#include "support/SignedFeeds.hpp"

#include <chrono>
#include <stdexcept>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "Tools/certificates/PublisherIdentity.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace TalvoTest {

namespace fs = std::filesystem;

void makePublisher(const fs::path& directory, const std::string& team) {
  PublisherIdentity::write(PublisherIdentity::create(team, "Feed " + team), directory);
}

std::string signWithOpenSSL(const std::string& content, const fs::path& identity) {
  const TemporaryDirectory scratch{"talvo-feed-sign"};
  writeFile(scratch / "content", content);
  // The -binary option keeps openssl from converting line endings, which would make the signature
  // cover different bytes from the content returned below.
  auto signed_ =
      runTool("/usr/bin/openssl",
              {"cms", "-sign", "-binary", "-md", "sha256", "-signer",
               (identity / "leaf.pem").string(), "-inkey", (identity / "leaf.key").string(),
               "-certfile", (identity / "chain.pem").string(), "-outform", "DER", "-in",
               (scratch / "content").string(), "-out", (scratch / "signature").string()});
  if (signed_.status != 0) {
    throw std::runtime_error("openssl cms -sign failed: " + signed_.error);
  }
  return content + std::string(InstallerCore::SignedFeed::signaturePrefix) +
         InstallerCore::BuildConfig::encodeBase64(readFile(scratch / "signature")) + "\n";
}

std::string withValidity(const std::string& feed, std::int64_t serial, const std::string& expires) {
  // The feed must already end in a line feed, or feedSerial would run on from its last line.
  return feed + "feedSerial: " + std::to_string(serial) + "\nfeedExpires: '" + expires + "'\n";
}

std::string timeFromNow(std::int64_t seconds) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The clock is cut to whole seconds before scaling to milliseconds, so the fraction is zero: now
  // 1000 with -60 gives 940000.
  return InstallerCore::SignedFeed::formatTime((now + seconds) * 1000);
}

}  // namespace TalvoTest
