#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform/CodeSigningCrypto.hpp"

// Makes X.509 certificates with new keys: roots, intermediates and leaves with the subject
// fields, names and key usages asked for (OpenSSL; SHA-256 signatures, or Ed25519's own by an
// Ed25519 issuer).
namespace Certificates {

// RSA signs with PKCS#1 v1.5 and Ed25519 deterministically: the same key and message give the
// same signature. ECDSA draws a new nonce for every signature.
enum class KeyType { ecP256, rsa2048, ed25519 };

struct CertificateRequest {
  // Subject name entries in order, by their OpenSSL short names: {"CN", "..."}, {"OU", "..."}.
  std::vector<std::pair<std::string, std::string>> subject;
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries ("127.0.0.1")
  // Extended key usages by OpenSSL short name: "serverAuth", "clientAuth", "codeSigning", ...
  std::vector<std::string> extendedKeyUsage;
  bool extendedKeyUsageCritical = false;
  bool certificateAuthority = false;  // basicConstraints CA:TRUE
  int pathLength = -1;                // for a CA: the pathlen constraint, -1 for none
  // The keyUsage extension in OpenSSL's text form; empty: "critical,keyCertSign,cRLSign" for a
  // CA, "critical,digitalSignature" for a leaf (with keyEncipherment for an RSA key).
  std::string keyUsage;
  long validFromSeconds = -3600;  // relative to now
  long validForSeconds = 30L * 24 * 3600;
  KeyType keyType = KeyType::ecP256;
};

struct Issued {
  Platform::Crypto::Key key;
  Platform::Crypto::Certificate certificate;
};

// A new key and a certificate for it, signed by `issuer` (self-signed when none). Throws
// std::runtime_error with OpenSSL's reason.
Issued issue(const CertificateRequest& request, const Issued* issuer = nullptr);
// The same with the issuer's certificate and key as OpenSSL objects (both null: self-signed).
Issued issue(const CertificateRequest& request, X509* issuerCertificate, EVP_PKEY* issuerKey);

}  // namespace Certificates
