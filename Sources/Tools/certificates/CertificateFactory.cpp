/*
 * Builds an X.509 certificate around a newly generated key and signs it with OpenSSL. One issue()
 * overload unwraps an Issued into raw pointers for the other, which fills in the fields, adds the
 * extensions and signs last, because the signature covers everything before it. Without an issuer
 * the certificate acts as its own, so roots and issued certificates share one path. Failed OpenSSL
 * steps go through check(), which throws, so no half-made certificate is returned.
 */
#include "Tools/certificates/CertificateFactory.hpp"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace Certificates {
namespace {

namespace Crypto = Platform::Crypto;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(Crypto::opensslMessage("Cannot make a certificate: " + what));
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fail(what);
  }
}

// A type that no case handles leaves the key null, which the check after the switch turns into an
// exception.
Crypto::Key newKey(KeyType type) {
  Crypto::Key key;
  switch (type) {
    case KeyType::ecP256:
      key.reset(EVP_EC_gen("P-256"));
      break;
    case KeyType::rsa2048:
      key.reset(EVP_RSA_gen(static_cast<unsigned int>(2048)));
      break;
    case KeyType::ed25519:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
  }
  check(key != nullptr, "key generation");
  return key;
}

// Takes the value in OpenSSL's configuration text form, where a leading "critical," sets the
// critical flag. The context names issuer and subject because values such as "hash" and
// "keyid:always" are computed from those certificates.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension " + value);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added, and
  // before check() can throw.
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  check(added, "adding extension " + value);
}

// Puts the prefix before each item: "a" and "b" with "DNS:" give "DNS:a,DNS:b". An empty list
// gives an empty text, which callers take as no entries.
std::string join(const std::vector<std::string>& items, const std::string& prefix) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : ",") + prefix + item;
  }
  return text;
}

void setRandomSerial(X509* certificate) {
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // Clearing the top bit, 0xff to 0x7f for instance, also lets the encoded integer fit in 16 bytes
  // without a leading zero.
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  bool set = number != nullptr &&
             BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  check(set, "serial number");
}

// An RSA key can also encrypt a session key, hence keyEncipherment; the elliptic-curve types only
// sign.
std::string defaultKeyUsage(const CertificateRequest& request) {
  if (request.certificateAuthority) {
    return "critical,keyCertSign,cRLSign";
  }
  return request.keyType == KeyType::rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                             : "critical,digitalSignature";
}

}  // namespace

Issued issue(const CertificateRequest& request, const Issued* issuer) {
  return issuer ? issue(request, issuer->certificate.get(), issuer->key.get())
                : issue(request, nullptr, nullptr);
}

Issued issue(const CertificateRequest& request, X509* issuerCertificate, EVP_PKEY* issuerKey) {
  Issued issued;
  issued.key = newKey(request.keyType);
  issued.certificate.reset(X509_new());
  X509* certificate = issued.certificate.get();
  check(certificate != nullptr, "X509_new");
  // The version field counts from zero: 2 means version 3, the one that allows extensions.
  check(X509_set_version(certificate, 2) == 1, "version");
  setRandomSerial(certificate);
  check(X509_gmtime_adj(X509_getm_notBefore(certificate), request.validFromSeconds) != nullptr,
        "notBefore");
  // The length counts from the start of validity, not from now: the defaults start an hour ago and
  // end 29 days and 23 hours from now.
  check(X509_gmtime_adj(X509_getm_notAfter(certificate),
                        request.validFromSeconds + request.validForSeconds) != nullptr,
        "notAfter");
  check(X509_set_pubkey(certificate, issued.key.get()) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : request.subject) {
    // The closing -1, -1, 0 take the length from the terminating null, append at the end and give
    // each entry a set of its own, which keeps the request's order.
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0) == 1,
          "subject " + field);
  }
  // The certificate pointer alone decides. When it is given, issuerKey must be its private key, or
  // the signature will not verify.
  const bool selfSigned = issuerCertificate == nullptr;
  X509* signer = selfSigned ? certificate : issuerCertificate;
  EVP_PKEY* signingKey = selfSigned ? issued.key.get() : issuerKey;
  // Must follow the subject loop: a self-signed certificate copies its own subject here.
  check(X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1, "issuer");

  std::string constraints = request.certificateAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE";
  // A length of 0 gives "critical,CA:TRUE,pathlen:0", a CA that may issue leaves but no further
  // CAs. Leaves ignore the field.
  if (request.certificateAuthority && request.pathLength >= 0) {
    constraints += ",pathlen:" + std::to_string(request.pathLength);
  }
  addExtension(certificate, signer, NID_basic_constraints, constraints);
  addExtension(certificate, signer, NID_key_usage,
               request.keyUsage.empty() ? defaultKeyUsage(request) : request.keyUsage);
  // Hashes the certificate's public key, so the key must already be set.
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  if (!selfSigned) {
    // Copies the issuer's subject key identifier; "always" makes this fail if the issuer has none.
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!request.extendedKeyUsage.empty()) {
    addExtension(
        certificate, signer, NID_ext_key_usage,
        (request.extendedKeyUsageCritical ? "critical," : "") + join(request.extendedKeyUsage, ""));
  }
  std::string altNames = join(request.dnsNames, "DNS:");
  std::string addresses = join(request.ipAddresses, "IP:");
  if (!addresses.empty()) {
    altNames += (altNames.empty() ? "" : ",") + addresses;
  }
  if (!altNames.empty()) {
    addExtension(certificate, signer, NID_subject_alt_name, altNames);
  }
  // Ed25519 hashes as part of its own algorithm and takes no digest.
  const bool pureSignature = EVP_PKEY_get_id(signingKey) == EVP_PKEY_ED25519;
  // The digest follows the signer's key, not the new one: a P-256 leaf under an Ed25519 issuer
  // gets none. X509_sign returns the signature's size, hence the comparison with zero.
  check(X509_sign(certificate, signingKey, pureSignature ? nullptr : EVP_sha256()) > 0, "signing");
  return issued;
}

}  // namespace Certificates
