#include "Platform/CodeSignatureVerifier.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <climits>
#include <optional>

// --- Security-critical: signature and certificate-chain verification. ---

namespace Platform::CodeSigning {
namespace {

VerifiedSigner failure(Status status, std::string detail) {
  VerifiedSigner result;
  result.status = status;
  result.detail = std::move(detail);
  ERR_clear_error();
  return result;
}

bool isSelfSigned(X509* certificate) {
  return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

// The algorithms are named outside the signed attributes, and OpenSSL's verification looks at
// the signature algorithm only for its key type: ecdsa-with-SHA384 over a SHA-256 digest, or an
// RSA signature algorithm with any parameter at all, verifies just the same. So only the exact
// names that a signer of ours writes are taken (a SHA-2 digest without parameters; rsaEncryption
// with its NULL parameter, or the ECDSA name of that same digest without parameters), and no
// byte of them can change unnoticed.
bool acceptedAlgorithms(CMS_SignerInfo* signer) {
  X509_ALGOR* digest = nullptr;
  X509_ALGOR* signature = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, &signature);
  if (!digest || !signature) {
    return false;
  }
  const ASN1_OBJECT* algorithm = nullptr;
  int parameterType = V_ASN1_UNDEF;
  X509_ALGOR_get0(&algorithm, &parameterType, nullptr, digest);
  int digestNID = OBJ_obj2nid(algorithm);
  if ((digestNID != NID_sha256 && digestNID != NID_sha384 && digestNID != NID_sha512) ||
      parameterType != V_ASN1_UNDEF) {
    return false;
  }
  X509_ALGOR_get0(&algorithm, &parameterType, nullptr, signature);
  switch (OBJ_obj2nid(algorithm)) {
    case NID_rsaEncryption:
      return parameterType == V_ASN1_NULL;
    case NID_ecdsa_with_SHA256:
      return digestNID == NID_sha256 && parameterType == V_ASN1_UNDEF;
    case NID_ecdsa_with_SHA384:
      return digestNID == NID_sha384 && parameterType == V_ASN1_UNDEF;
    case NID_ecdsa_with_SHA512:
      return digestNID == NID_sha512 && parameterType == V_ASN1_UNDEF;
    default:
      return false;
  }
}

// A DER element: its tag byte and where its contents lie in the text.
struct Element {
  unsigned char tag = 0;
  std::string_view contents;
  std::string_view whole;
};

// Reads the DER element at the start of `bytes` (definite, minimal lengths only).
std::optional<Element> readElement(std::string_view bytes) {
  if (bytes.size() < 2) {
    return std::nullopt;
  }
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t length = byte(1), header = 2;
  if (length & 0x80) {
    std::size_t count = length & 0x7F;
    if (count == 0 || count > 4 || bytes.size() < 2 + count || byte(2) == 0) {
      return std::nullopt;
    }
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      length = (length << 8) | byte(2 + i);
    }
    if (length < 0x80) {
      return std::nullopt;
    }
    header += count;
  }
  if (bytes.size() - header < length) {
    return std::nullopt;
  }
  return Element{byte(0), bytes.substr(header, length), bytes.substr(0, header + length)};
}

std::string encodedDigestAlgorithm(CMS_SignerInfo* signer) {
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
  unsigned char* der = nullptr;
  int length = digest ? i2d_X509_ALGOR(digest, &der) : -1;
  if (length <= 0) {
    return {};
  }
  std::string encoded(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return encoded;
}

// The parts of SignedData that its signature does not cover must be exactly what a signer of
// ours writes, so that no byte of the signature file can change unnoticed: the DER encoding is
// canonical, the content type is data, both versions are 1 (signers named by issuer and
// serial number), the digest algorithms are the signer's one, and there are no
// unsigned attributes.
bool isCanonicalSignedData(std::string_view signature, CMS_ContentInfo* cms,
                           CMS_SignerInfo* signer) {
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms, &der);
  if (length <= 0) {
    return false;
  }
  bool same =
      std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(length)) == signature;
  OPENSSL_free(der);
  if (!same || CMS_unsigned_get_attr_count(signer) > 0 ||
      OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) {
    return false;
  }
  auto contentInfo = readElement(signature);
  if (!contentInfo || contentInfo->tag != 0x30) {
    return false;
  }
  auto type = readElement(contentInfo->contents);
  if (!type) {
    return false;
  }
  auto explicitContent = readElement(contentInfo->contents.substr(type->whole.size()));
  if (!explicitContent || explicitContent->tag != 0xA0) {
    return false;
  }
  auto signedData = readElement(explicitContent->contents);
  if (!signedData || signedData->tag != 0x30) {
    return false;
  }
  auto version = readElement(signedData->contents);
  if (!version || version->whole != std::string_view("\x02\x01\x01", 3)) {
    return false;
  }
  std::string_view rest = signedData->contents.substr(version->whole.size());
  auto digestAlgorithms = readElement(rest);
  if (!digestAlgorithms || digestAlgorithms->tag != 0x31 ||
      digestAlgorithms->contents != encodedDigestAlgorithm(signer)) {
    return false;
  }
  rest.remove_prefix(digestAlgorithms->whole.size());
  // encapContentInfo, then the certificates, then (no revocation lists) the signer infos.
  for (unsigned char tag : {0x30, 0xA0}) {
    auto element = readElement(rest);
    if (!element || element->tag != tag) {
      return false;
    }
    rest.remove_prefix(element->whole.size());
  }
  auto signerInfos = readElement(rest);
  if (!signerInfos || signerInfos->tag != 0x31 || signerInfos->whole.size() != rest.size()) {
    return false;
  }
  auto signerInfo = readElement(signerInfos->contents);
  if (!signerInfo || signerInfo->tag != 0x30) {
    return false;
  }
  auto signerVersion = readElement(signerInfo->contents);
  return signerVersion && signerVersion->whole == std::string_view("\x02\x01\x01", 3);
}

std::string encodedName(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t length = 0;
  if (!name || X509_NAME_get0_der(name, &der, &length) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(der), length);
}

bool namesSignerExactly(CMS_SignerInfo* signer, X509* certificate) {
  ASN1_OCTET_STRING* keyIdentifier = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  if (CMS_SignerInfo_get0_signer_id(signer, &keyIdentifier, &issuer, &serial) != 1 || !issuer ||
      !serial) {
    return false;
  }
  std::string named = encodedName(issuer);
  return !named.empty() && named == encodedName(X509_get_issuer_name(certificate)) &&
         ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(certificate)) == 0;
}

Crypto::Store newStore() {
  Crypto::Store store(X509_STORE_new());
  if (!store) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot create a certificate store"));
  }
  // A code-signing leaf fails OpenSSL's default purpose checks (they expect S/MIME); the leaf's
  // extended key usage is checked on its own instead. The roots' own signatures are checked too,
  // so that a root carried in the signature cannot be altered unnoticed.
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
  return store;
}

struct ChainResult {
  bool valid = false;
  std::string error;
  Crypto::CertificateStack chain;
};

ChainResult verifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509) * untrusted) {
  ChainResult result;
  Crypto::StoreContext context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, leaf, untrusted) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot verify a certificate chain"));
  }
  if (X509_verify_cert(context.get()) == 1) {
    result.valid = true;
    result.chain.reset(X509_STORE_CTX_get1_chain(context.get()));
  } else {
    result.error = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  ERR_clear_error();
  return result;
}

bool chainContains(STACK_OF(X509) * chain, X509* certificate) {
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    if (X509_cmp(sk_X509_value(chain, i), certificate) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<Crypto::Certificate> readAnchors(const std::filesystem::path& anchorsFile) {
  try {
    return Crypto::readCertificates(anchorsFile);
  } catch (const std::exception&) {
    ERR_clear_error();
    return {};
  }
}

}  // namespace

VerifiedSigner verifySigner(std::string_view content, std::string_view signature,
                            const std::filesystem::path& anchorsFile) {
  ERR_clear_error();
  if (signature.empty() || signature.size() > static_cast<std::size_t>(INT_MAX)) {
    return failure(signatureFailed, "the signature is empty");
  }
  Crypto::Bio signatureBio = Crypto::memoryBio(signature);
  Crypto::ContentInfo cms(d2i_CMS_bio(signatureBio.get(), nullptr));
  if (!cms) {
    return failure(signatureFailed, "the signature is not a DER CMS structure");
  }
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      CMS_is_detached(cms.get()) != 1) {
    return failure(signatureFailed, "the signature is not detached signed data");
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1) {
    return failure(signatureFailed, "the signature does not have exactly one signer");
  }
  CMS_SignerInfo* signerInfo = sk_CMS_SignerInfo_value(signers, 0);
  if (!acceptedAlgorithms(signerInfo)) {
    return failure(signatureFailed, "the signature's algorithms are not accepted");
  }
  if (!isCanonicalSignedData(signature, cms.get(), signerInfo)) {
    return failure(signatureFailed, "the signature's structure was altered");
  }
  Crypto::CertificateStack certificates(CMS_get1_certs(cms.get()));
  if (!certificates || sk_X509_num(certificates.get()) == 0) {
    return failure(signatureNotVerifiable, "the signature carries no certificate");
  }

  // The signature over the content first; the signer is known only once this succeeded.
  Crypto::Bio contentBio = Crypto::memoryBio(content);
  if (CMS_verify(cms.get(), nullptr, nullptr, contentBio.get(), nullptr,
                 CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return failure(signatureFailed,
                   Crypto::opensslMessage("the signature does not match the signed content"));
  }
  Crypto::CertificateStack signerCertificates(CMS_get0_signers(cms.get()));
  // CMS_get0_signers returns a new stack of borrowed certificates: take references so that the
  // stack's deleter may free them.
  for (int i = 0; signerCertificates && i < sk_X509_num(signerCertificates.get()); ++i) {
    X509_up_ref(sk_X509_value(signerCertificates.get(), i));
  }
  if (!signerCertificates || sk_X509_num(signerCertificates.get()) != 1) {
    return failure(signatureNotVerifiable, "the signer's certificate is not in the signature");
  }
  X509* leaf = sk_X509_value(signerCertificates.get(), 0);
  // OpenSSL finds the signer by comparing names case-insensitively; the signer's name in the
  // signature must be the certificate's own, byte for byte.
  if (!namesSignerExactly(signerInfo, leaf)) {
    return failure(signatureFailed, "the signature names its signer inexactly");
  }

  // The chain, made of the signature's own certificates, up to one of its self-signed roots or
  // an anchor.
  std::vector<Crypto::Certificate> anchors = readAnchors(anchorsFile);
  Crypto::Store carried = newStore();
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
    X509* certificate = sk_X509_value(certificates.get(), i);
    if (isSelfSigned(certificate) && X509_STORE_add_cert(carried.get(), certificate) != 1) {
      ERR_clear_error();  // a duplicate is harmless
    }
  }
  for (const auto& anchor : anchors) {
    if (X509_STORE_add_cert(carried.get(), anchor.get()) != 1) {
      ERR_clear_error();
    }
  }
  ChainResult chain = verifyChain(carried.get(), leaf, certificates.get());
  if (!chain.valid) {
    return failure(signatureNotVerifiable,
                   "the signer's certificate chain is invalid: " + chain.error);
  }
  for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
    if (!chainContains(chain.chain.get(), sk_X509_value(certificates.get(), i))) {
      return failure(signatureNotVerifiable,
                     "the signature carries a certificate outside the signer's chain");
    }
  }
  if (Crypto::isCertificateAuthority(leaf)) {
    return failure(signatureNotVerifiable, "the signer's certificate is a certificate authority");
  }
  if (!Crypto::allowsCodeSigning(leaf)) {
    return failure(signatureNotVerifiable, "the signer's certificate is not for code signing");
  }

  VerifiedSigner result;
  result.leaf = Crypto::copy(leaf);
  if (!anchors.empty()) {
    Crypto::Store anchored = newStore();
    for (const auto& anchor : anchors) {
      if (X509_STORE_add_cert(anchored.get(), anchor.get()) != 1) {
        ERR_clear_error();
      }
    }
    result.anchored = verifyChain(anchored.get(), leaf, certificates.get()).valid;
  }
  ERR_clear_error();
  return result;
}

}  // namespace Platform::CodeSigning

// --- End of security-critical section. ---
