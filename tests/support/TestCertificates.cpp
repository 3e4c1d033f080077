#include "support/TestCertificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

#include "support/TemporaryDirectory.hpp"

namespace TalvoTest {
namespace {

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

std::shared_ptr<EVP_PKEY> generateKey(KeyType type) {
  EVP_PKEY* key =
      type == KeyType::ecP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(static_cast<unsigned int>(2048));
  check(key != nullptr, "key generation");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension " + value);
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "adding extension " + value);
}

std::string join(const std::vector<std::string>& items, const std::string& prefix) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) {
      text += ",";
    }
    text += prefix + item;
  }
  return text;
}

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
  auto key = generateKey(request.keyType);
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  check(X509_set_version(cert, 2) == 1, "version");

  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr,
        "serial");
  BN_free(number);

  check(X509_gmtime_adj(X509_getm_notBefore(cert), request.validFromSeconds) != nullptr,
        "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert),
                        request.validFromSeconds + request.validForSeconds) != nullptr,
        "notAfter");
  check(X509_set_pubkey(cert, key.get()) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : request.subject) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0) == 1,
          "subject " + field);
  }
  X509* issuerCertificate = issuer ? issuer->certificate() : cert;
  EVP_PKEY* signingKey = issuer ? issuer->privateKey() : key.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCertificate)) == 1, "issuer");

  if (request.certificateAuthority) {
    std::string constraints = "critical,CA:TRUE";
    if (request.pathLength >= 0) {
      constraints += ",pathlen:" + std::to_string(request.pathLength);
    }
    addExtension(cert, issuerCertificate, NID_basic_constraints, constraints);
    addExtension(cert, issuerCertificate, NID_key_usage,
                 "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExtension(cert, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCertificate, NID_key_usage,
                 request.keyType == KeyType::rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                     : "critical,digitalSignature");
  }
  addExtension(cert, issuerCertificate, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(cert, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  }
  if (!request.extendedKeyUsage.empty()) {
    addExtension(cert, issuerCertificate, NID_ext_key_usage, join(request.extendedKeyUsage, ""));
  }
  std::string altNames = join(request.dnsNames, "DNS:");
  std::string ips = join(request.ipAddresses, "IP:");
  if (!ips.empty()) {
    altNames += (altNames.empty() ? "" : ",") + ips;
  }
  if (!altNames.empty()) {
    addExtension(cert, issuerCertificate, NID_subject_alt_name, altNames);
  }
  check(X509_sign(cert, signingKey, EVP_sha256()) > 0, "signing");
  return TestCertificate(std::move(certificate), std::move(key));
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
  writeFile(file, "");
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  writeFile(file, privateKeyPEM());
}

}  // namespace TalvoTest
