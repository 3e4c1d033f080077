#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Throw-away X.509 certificates for tests: a root, intermediates and leaves with the subject
// fields, names and key usages a test asks for, made with OpenSSL in the test itself.
namespace TalvoTest {

enum class KeyType { ecP256, rsa2048 };

struct CertificateRequest {
  // Subject name entries in order, by their OpenSSL short names: {"CN", "..."}, {"OU", "..."}.
  std::vector<std::pair<std::string, std::string>> subject;
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries ("127.0.0.1")
  // Extended key usages by OpenSSL short name: "serverAuth", "clientAuth", "codeSigning", ...
  std::vector<std::string> extendedKeyUsage;
  bool certificateAuthority = false;  // basicConstraints CA:TRUE and keyCertSign, cRLSign
  int pathLength = -1;                // for a CA: the pathlen constraint, -1 for none
  long validFromSeconds = -3600;      // relative to now
  long validForSeconds = 30L * 24 * 3600;
  KeyType keyType = KeyType::ecP256;
};

// A certificate with its private key. Copies share the same OpenSSL objects.
class TestCertificate {
 public:
  // A self-signed certificate (a root when the request asks for a CA).
  static TestCertificate selfSigned(const CertificateRequest& request);
  // A certificate for `request` signed by this one (which should be a CA).
  TestCertificate issue(const CertificateRequest& request) const;

  X509* certificate() const noexcept { return certificate_.get(); }
  EVP_PKEY* privateKey() const noexcept { return key_.get(); }
  std::string certificatePEM() const;
  std::string privateKeyPEM() const;  // PKCS#8, unencrypted
  std::string certificateDER() const;

  // Writes the PEM certificate and key to files (the key 0600); throws on failure.
  void writeCertificate(const std::filesystem::path& file) const;
  void writePrivateKey(const std::filesystem::path& file) const;

 private:
  TestCertificate(std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> key)
      : certificate_(std::move(certificate)), key_(std::move(key)) {}
  static TestCertificate make(const CertificateRequest& request, const TestCertificate* issuer);

  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace TalvoTest
