#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSigningCrypto.hpp"

// The publisher's side of code signing: seals a bundle and signs the seal, writing the two files
// that Platform::CodeSigning checks. Failures throw CodeSigningError (or std::system_error for
// the file system); a failed signing leaves any earlier signature files of the bundle in place.
namespace Platform::CodeSigning {

// A private key, its code-signing certificate and the certificates above it.
struct SigningIdentity {
  Crypto::Key key;
  Crypto::Certificate certificate;
  std::vector<Crypto::Certificate> chain;  // issuers of the certificate, any order

  // Reads PEM files; the key must belong to the certificate and the certificate must allow
  // code signing.
  static SigningIdentity read(const std::filesystem::path& keyFile,
                              const std::filesystem::path& certificateFile,
                              const std::optional<std::filesystem::path>& chainFile);
};

// True for identifiers that a requirement can name: letters, digits, '.', '-' and '_'.
bool isValidIdentifier(const std::string& identifier);

// Signs `bundle` as `identifier`. With `deep`, every nested bundle is signed first, as its own
// CFBundleIdentifier (else `identifier` followed by "." and the bundle's name without extension);
// without it, every nested bundle must already carry a valid signature. The signature states
// `signingTime` as its signing time (now when none is given): with an RSA (PKCS#1 v1.5) or
// Ed25519 key, whose signatures depend on nothing else, the same bundle, identity and time give
// the same signature files byte for byte.
void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                const std::string& identifier, bool deep,
                std::optional<std::time_t> signingTime = std::nullopt);

// A detached DER CMS SignedData over `content` by the identity (its chain included, a
// signing-time attribute of `signingTime`, now when none is given): the signature that
// checkDetachedSignature verifies. Deterministic for an RSA key, as signBundle is.
std::string signDetached(std::string_view content, const SigningIdentity& identity,
                         std::optional<std::time_t> signingTime = std::nullopt);

}  // namespace Platform::CodeSigning
