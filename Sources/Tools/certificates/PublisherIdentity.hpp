#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/CodeSigningCrypto.hpp"
#include "Tools/certificates/CertificateFactory.hpp"

// Throw-away certificate authorities for publishers: a root, an intermediate and a Developer ID
// code-signing leaf, made by the certificate factory (RSA keys, PKCS#1 v1.5 signatures over
// SHA-256, so that a release signed with them is the same byte for byte each time it is built).
namespace PublisherIdentity {

struct CertificateRequest {
  std::string commonName;
  std::optional<std::string> organizationalUnit, organization;
  bool certificateAuthority = false;
  bool codeSigning = false;       // extended key usage code signing (leaves only)
  long validFromSeconds = -3600;  // relative to now
  long validForSeconds = 10L * 365 * 24 * 3600;
  Certificates::KeyType keyType = Certificates::KeyType::rsa2048;
};

using Issued = Certificates::Issued;

// A new key and a certificate for it, signed by `issuer` (self-signed when none).
Issued issue(const CertificateRequest& request, const Issued* issuer = nullptr);

struct Identity {
  Issued root, intermediate, leaf;
};

// Root "NAME Root CA", intermediate "NAME Developer ID Certification Authority", leaf
// "Developer ID Application: NAME (TEAM)" with OU TEAM, O NAME and code signing.
Identity create(const std::string& team, const std::string& name);

// Writes root.pem, intermediate.pem, leaf.pem, leaf.key (0600) and chain.pem (intermediate then
// root) into `directory`, creating it (0700) when missing. Refuses to replace any existing file.
void write(const Identity& identity, const std::filesystem::path& directory);

}  // namespace PublisherIdentity
