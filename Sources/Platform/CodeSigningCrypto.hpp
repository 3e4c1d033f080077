#pragma once

// OpenSSL handles and helpers shared by the code-signing checks, the signer and the publisher's
// release tool. Every handle is owned by a unique_ptr; failures throw CodeSigningError with
// OpenSSL's own reason appended.

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// A signing identity or signature that cannot be made or read.
class CodeSigningError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace Crypto {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CMSFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct CertificateStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Bio = std::unique_ptr<BIO, BIOFree>;
using ContentInfo = std::unique_ptr<CMS_ContentInfo, CMSFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, StoreContextFree>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

// `what` followed by OpenSSL's queued reason (the queue is cleared).
std::string opensslMessage(std::string_view what);

// A read-only memory BIO over `bytes` (which must outlive it).
Bio memoryBio(std::string_view bytes);

// Every certificate of a PEM file, in file order; throws when the file cannot be read, holds no
// certificate, or holds anything that does not parse.
std::vector<Certificate> readCertificates(const std::filesystem::path& pemFile);
// The same from PEM text.
std::vector<Certificate> parseCertificates(std::string_view pem, const std::string& origin);
// The private key of a PEM file (unencrypted).
Key readPrivateKey(const std::filesystem::path& pemFile);

std::string pemEncode(X509* certificate);
std::string pemEncode(EVP_PKEY* key);

// A new owning reference to `certificate`.
Certificate copy(X509* certificate);

// The values of one subject name entry (e.g. NID_organizationalUnitName), as UTF-8.
std::vector<std::string> subjectEntries(X509* certificate, int nid);

// True when the certificate may issue certificates (basic constraints CA:TRUE, a key usage
// allowing certificate signing, or an old self-signed root without extensions).
bool isCertificateAuthority(X509* certificate);

// True when the certificate names code signing among its extended key usages, if it limits its
// key usage allows digital signatures, and is not a certificate authority: a signer's leaf
// issues nothing.
bool allowsCodeSigning(X509* certificate);

// SHA-256 of `bytes`, raw (32 bytes).
std::string sha256(std::string_view bytes);

// The whole of a small input file (a key or certificates) through the bounded read: anything but
// a regular file of at most 1 MiB is a std::filesystem::filesystem_error.
std::string readRegularFile(const std::filesystem::path& path);

}  // namespace Crypto
}  // namespace Platform
