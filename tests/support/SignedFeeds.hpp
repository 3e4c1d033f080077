#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Signed release feeds made as a publisher's standard tools make them, for tests: the signature
// is what `openssl cms -sign -binary -md sha256 -signer leaf.pem -inkey leaf.key -certfile
// chain.pem -outform DER` writes (a signing-time attribute of now, the chain inside).
namespace TalvoTest {

// A throw-away publisher (root.pem, intermediate.pem, leaf.pem with subject OU `team`, leaf.key,
// chain.pem) written into `directory`, which must not exist yet.
void makePublisher(const std::filesystem::path& directory, const std::string& team);

// `content` followed by "# signature: " and the base64 of the openssl CLI's detached signature
// over exactly `content` by the publisher in `identity`, and a line feed.
std::string signWithOpenSSL(const std::string& content, const std::filesystem::path& identity);

// An unsigned feed (ending in a line feed) with feedSerial and feedExpires lines appended, as
// the release tool writes them.
std::string withValidity(const std::string& feed, std::int64_t serial, const std::string& expires);

// YYYY-MM-DDTHH:MM:SS.000Z of now plus `seconds` (which may be negative).
std::string timeFromNow(std::int64_t seconds);

}  // namespace TalvoTest
