#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tools/certificates/CertificateFactory.hpp"

// Throw-away X.509 certificates for tests: a root, intermediates and leaves with the subject
// fields, names and key usages a test asks for, made in the test itself. A certificate
// authority's key usage includes digitalSignature unless the request names one.
namespace TalvoTest {

// The request of the one certificate factory, which talvo-release uses too.
using Certificates::CertificateRequest;
using Certificates::KeyType;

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
