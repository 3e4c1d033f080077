/*
 * Issues test certificates through the shared certificate factory and exports them with their keys
 * as PEM or DER. selfSigned() and issue() both go through make(), which differs only in whether an
 * issuer is passed. OpenSSL failures in the exports become exceptions carrying the library's
 * reason.
 */
#include "support/TestCertificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <stdexcept>

#include "support/TemporaryDirectory.hpp"

namespace TalvoTest {
namespace {

// Reports the earliest queued OpenSSL error, then empties the queue so that leftovers do not show
// up as the reason for a later failure.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "no OpenSSL error";
  if (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + what + ": " + reason);
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fail(what);
  }
}

// The pointer refers to memory owned by the BIO, so the text is copied out before the caller frees
// it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestCertificate TestCertificate::selfSigned(const CertificateRequest& request) {
  return make(request, nullptr);
}

TestCertificate TestCertificate::issue(const CertificateRequest& request) const {
  return make(request, this);
}

TestCertificate TestCertificate::make(const CertificateRequest& request,
                                      const TestCertificate* issuer) {
  // A copy, because the key usage default is filled in and the caller's request must stay
  // unchanged. A usage the caller named is kept.
  CertificateRequest asked = request;
  if (asked.certificateAuthority && asked.keyUsage.empty()) {
    asked.keyUsage = "critical,keyCertSign,cRLSign,digitalSignature";
  }
  auto issued = Certificates::issue(asked, issuer ? issuer->certificate() : nullptr,
                                    issuer ? issuer->privateKey() : nullptr);
  // Ownership moves from the factory's result to shared pointers with OpenSSL's own free
  // functions, which lets copies of the object share them.
  return TestCertificate(std::shared_ptr<X509>(issued.certificate.release(), X509_free),
                         std::shared_ptr<EVP_PKEY>(issued.key.release(), EVP_PKEY_free));
}

std::string TestCertificate::certificatePEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), certificate()) == 1, "PEM certificate");
  return bioText(bio.get());
}

std::string TestCertificate::privateKeyPEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_PrivateKey(bio.get(), privateKey(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1,
        "PEM key");
  return bioText(bio.get());
}

std::string TestCertificate::certificateDER() const {
  // Starting from null makes i2d_X509 allocate the buffer, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate(), &der);
  check(length > 0, "DER certificate");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

void TestCertificate::writeCertificate(const std::filesystem::path& file) const {
  writeFile(file, certificatePEM());
}

void TestCertificate::writePrivateKey(const std::filesystem::path& file) const {
  // The file is created empty and restricted to its owner before the key goes in, so the key is
  // not written under a wider umask-derived mode. The second write truncates the file but keeps
  // its mode.
  writeFile(file, "");
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  writeFile(file, privateKeyPEM());
}

}  // namespace TalvoTest
