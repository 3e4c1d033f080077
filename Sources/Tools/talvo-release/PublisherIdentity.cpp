/*
 * Makes a three-level signing identity (a self-signed root, an intermediate and a code-signing
 * leaf) and stores it as PEM files. Each certificate gets a fresh P-256 key and is signed with its
 * parent's key, so the chain is built from the root down. A failing step throws, and the files are
 * written only from a finished identity. The release builder signs with the leaf's key,
 * certificate and chain, and checks its result against the root when that file is present.
 */
#include "PublisherIdentity.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include "Platform/FileIO.hpp"

namespace PublisherIdentity {
namespace {

using Platform::CodeSigningError;
namespace Crypto = Platform::Crypto;

[[noreturn]] void fail(const std::string& what) {
  throw CodeSigningError(Crypto::opensslMessage(what));
}

Crypto::Key newKey() {
  Crypto::Key key(EVP_EC_gen("P-256"));
  if (!key) {
    fail("Cannot generate a key");
  }
  return key;
}

// Length -1 takes the value up to its terminating null; position -1 with set 0 appends it as a
// separate component, so the order of calls is the order in the subject.
void addName(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1) {
    fail(std::string("Cannot set the certificate's ") + field);
  }
}

// The context lets values such as "hash" and "keyid:always" be computed from the two certificates,
// so the subject's public key must already be set.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) {
    fail(std::string("Cannot make the extension ") + value);
  }
  // X509_add_ext stores a copy, so this one is freed whether or not adding succeeded.
  int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) {
    fail(std::string("Cannot add the extension ") + value);
  }
}

void setRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    fail("Cannot draw a serial number");
  }
  // A first byte of 0xFF becomes 0x7F, so the DER integer fits in 16 bytes without a leading zero
  // byte.
  bytes[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* serial = number ? BN_to_ASN1_INTEGER(number, nullptr) : nullptr;
  BN_free(number);
  if (!serial || X509_set_serialNumber(certificate, serial) != 1) {
    ASN1_INTEGER_free(serial);
    fail("Cannot set a serial number");
  }
  ASN1_INTEGER_free(serial);
}

void writeNewFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  auto fd = Platform::openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  Platform::writeAll(fd.get(), bytes, path);
  Platform::syncFile(fd.get(), path);
  Platform::closeFile(std::move(fd), path);
}

}  // namespace

// Without an issuer the certificate signs itself. An issuer is only read during the call, and must
// hold both its certificate and its key.
Issued issue(const CertificateRequest& request, const Issued* issuer) {
  Issued issued;
  issued.key = newKey();
  issued.certificate.reset(X509_new());
  X509* certificate = issued.certificate.get();
  // X.509 versions count from zero: 2 means v3, which extensions require.
  if (!certificate || X509_set_version(certificate, 2) != 1) {
    fail("Cannot create a certificate");
  }
  setRandomSerial(certificate);
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (request.organization) {
    addName(subject, "O", *request.organization);
  }
  if (request.organizationalUnit) {
    addName(subject, "OU", *request.organizationalUnit);
  }
  addName(subject, "CN", request.commonName);
  X509* signer = issuer ? issuer->certificate.get() : certificate;
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : issued.key.get();
  // The signer's name is copied, so a self-signed certificate needs its full subject by now. Both
  // times are offsets from the present: a start of -60 and a length of 3600 end the validity 3540
  // seconds from now.
  if (X509_set_issuer_name(certificate, X509_get_subject_name(signer)) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(certificate), request.validFromSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(certificate),
                       request.validFromSeconds + request.validForSeconds) ||
      X509_set_pubkey(certificate, issued.key.get()) != 1) {
    fail("Cannot fill in a certificate");
  }
  addExtension(certificate, signer, NID_subject_key_identifier, "hash");
  if (issuer) {
    addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (request.certificateAuthority) {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, signer, NID_key_usage, "critical,digitalSignature");
    if (request.codeSigning) {
      addExtension(certificate, signer, NID_ext_key_usage, "critical,codeSigning");
    }
  }
  // Signing comes last because the signature covers every field and extension above. X509_sign
  // returns the signature's length, hence the test for a positive result.
  if (X509_sign(certificate, signingKey, EVP_sha256()) <= 0) {
    fail("Cannot sign a certificate");
  }
  return issued;
}

Identity create(const std::string& team, const std::string& name) {
  Identity identity;
  CertificateRequest root;
  root.commonName = name + " Root CA";
  root.organization = name;
  root.certificateAuthority = true;
  identity.root = issue(root);
  CertificateRequest intermediate;
  intermediate.commonName = name + " Developer ID Certification Authority";
  intermediate.organization = name;
  intermediate.certificateAuthority = true;
  identity.intermediate = issue(intermediate, &identity.root);
  CertificateRequest leaf;
  leaf.commonName = "Developer ID Application: " + name + " (" + team + ")";
  // The builder's teamOf accepts exactly one OU and puts it into the requirement the signed bundle
  // must meet.
  leaf.organizationalUnit = team;
  leaf.organization = name;
  leaf.codeSigning = true;
  identity.leaf = issue(leaf, &identity.intermediate);
  return identity;
}

// Only the leaf's private key is stored; those of the root and intermediate are not, so the
// written files alone cannot issue another certificate.
void write(const Identity& identity, const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + directory.string());
  }
  const char* names[] = {"root.pem", "intermediate.pem", "leaf.pem", "leaf.key", "chain.pem"};
  for (const char* name : names) {
    struct stat status {};
    // All names are looked up before the first write, so a clash leaves existing files untouched
    // and adds none. lstat also finds a link whose target is gone.
    if (::lstat((directory / name).c_str(), &status) == 0) {
      throw CodeSigningError((directory / name).string() + " already exists");
    }
  }
  std::string root = Crypto::pemEncode(identity.root.certificate.get());
  std::string intermediate = Crypto::pemEncode(identity.intermediate.certificate.get());
  writeNewFile(directory / "leaf.key", Crypto::pemEncode(identity.leaf.key.get()), 0600);
  writeNewFile(directory / "root.pem", root, 0644);
  writeNewFile(directory / "intermediate.pem", intermediate, 0644);
  writeNewFile(directory / "leaf.pem", Crypto::pemEncode(identity.leaf.certificate.get()), 0644);
  writeNewFile(directory / "chain.pem", intermediate + root, 0644);
}

}  // namespace PublisherIdentity
