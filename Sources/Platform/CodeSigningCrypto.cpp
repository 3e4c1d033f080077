/*
 * Wraps the OpenSSL calls that code signing needs: reading and writing PEM keys and certificates,
 * inspecting certificates and hashing. Results come back as owning handles or plain strings, so
 * callers free nothing by hand. Failures share OpenSSL's per-thread error queue: the PEM readers
 * empty it before they parse, and opensslMessage turns its oldest entry into the exception text
 * and empties it again.
 */
#include "Platform/CodeSigningCrypto.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <system_error>

#include "Platform/FileIO.hpp"

namespace Platform::Crypto {
namespace {

// PEM inputs (keys, certificates) are small; anything bigger is not one.
constexpr std::size_t maximumPEMSize = 1 << 20;

}  // namespace

// ERR_get_error takes the oldest entry, usually the root cause, so stale entries must be cleared
// before the operation being reported. With an empty queue the result is `what` alone.
std::string opensslMessage(std::string_view what) {
  std::string message(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return message;
}

Bio memoryBio(std::string_view bytes) {
  // BIO_new_mem_buf takes an int and measures a negative length with strlen. Unchecked, a size of
  // 4294967295 would turn into -1 and the buffer would be read up to some zero byte.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    throw CodeSigningError("Data too large for a signature");
  }
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) {
    throw CodeSigningError(opensslMessage("Cannot allocate a memory buffer"));
  }
  return bio;
}

std::string readRegularFile(const std::filesystem::path& path) {
  return Platform::readFile(path, maximumPEMSize);
}

// Reads until OpenSSL finds no further start line. Input without any certificate ends the same way
// on the first pass, hence the separate test for an empty list.
std::vector<Certificate> parseCertificates(std::string_view pem, const std::string& origin) {
  ERR_clear_error();
  Bio bio = memoryBio(pem);
  std::vector<Certificate> certificates;
  for (;;) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
      // Peeking leaves the queue intact, so opensslMessage can still give the reason when this is
      // a real error.
      unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the normal end of the file
        break;
      }
      throw CodeSigningError(opensslMessage("Invalid certificate in " + origin));
    }
    certificates.push_back(std::move(certificate));
  }
  if (certificates.empty()) {
    throw CodeSigningError("No certificate in " + origin);
  }
  return certificates;
}

std::vector<Certificate> readCertificates(const std::filesystem::path& pemFile) {
  return parseCertificates(readRegularFile(pemFile), pemFile.string());
}

Key readPrivateKey(const std::filesystem::path& pemFile) {
  std::string pem = readRegularFile(pemFile);
  ERR_clear_error();
  Bio bio = memoryBio(pem);
  // A null passphrase callback with an empty user pointer makes an encrypted key fail instead of
  // prompting on the terminal.
  Key key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) -> int { return -1; }, nullptr));
  // Wiped before the result is tested, so the key text is cleared on failure too. It must stay
  // after the parse, as the BIO reads straight from this string.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    throw CodeSigningError(opensslMessage("Invalid private key in " + pemFile.string()));
  }
  return key;
}

std::string pemEncode(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    throw CodeSigningError(opensslMessage("Cannot encode a certificate"));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  // Copied because the BIO owns the memory and frees it on return.
  return std::string(data, static_cast<std::size_t>(length));
}

// The null cipher writes the key unencrypted, the form readPrivateKey can load.
std::string pemEncode(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw CodeSigningError(opensslMessage("Cannot encode a private key"));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Raises the reference count instead of duplicating: both handles share one X509, so a change
// through either shows in the other.
Certificate copy(X509* certificate) {
  if (X509_up_ref(certificate) != 1) {
    throw CodeSigningError(opensslMessage("Cannot reference a certificate"));
  }
  return Certificate(certificate);
}

std::vector<std::string> subjectEntries(X509* certificate, int nid) {
  std::vector<std::string> values;
  X509_NAME* subject = X509_get_subject_name(certificate);
  // Each search starts after the index passed in, so -1 begins at the first entry. For OU=A, CN=x,
  // OU=B, asking for OU visits 0 and 2 and gives A, B.
  for (int index = X509_NAME_get_index_by_NID(subject, nid, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(subject, nid, index)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    // A value that cannot be converted is left out, so the result may be shorter than the number
    // of entries.
    if (length < 0) {
      ERR_clear_error();
      continue;
    }
    values.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  }
  return values;
}

bool isCertificateAuthority(X509* certificate) {
  // X509_check_ca returns different nonzero values for different grounds, such as basic
  // constraints or an old self-signed root; each counts as an authority here.
  return X509_check_ca(certificate) != 0;
}

bool allowsCodeSigning(X509* certificate) {
  // X509_get_extension_flags computes the cached extension data; EXFLAG_INVALID marks a
  // certificate whose extensions do not decode.
  std::uint32_t flags = X509_get_extension_flags(certificate);
  if (flags & EXFLAG_INVALID) {
    return false;
  }
  // The flag must be tested as well: without the extension OpenSSL reports all usages as allowed,
  // and such a certificate would pass.
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN)) {
    return false;
  }
  // Key usage, unlike extended key usage, may be absent; it is tested only when present.
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE)) {
    return false;
  }
  return !isCertificateAuthority(certificate);
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw CodeSigningError(opensslMessage("SHA-256 failed"));
  }
  // The digest is raw and may contain zero bytes, so the length is passed explicitly.
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace Platform::Crypto
