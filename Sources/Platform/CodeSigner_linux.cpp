/*
 * Seals a bundle directory and signs the seal, working from the innermost nested bundles outwards,
 * because an outer seal records a hash of each nested seal. A recursive walk turns the scanned
 * tree into a BundleSeal, encodes it, makes a detached CMS signature over exactly those bytes, and
 * then writes both under Contents/_CodeSignature. Signing arbitrary content goes through the same
 * CMS step without touching a bundle. The identity is passed down unchanged, so with deep signing
 * every nested bundle carries the same signer as the outer one.
 */
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <tuple>

#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSigner.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"

namespace Platform::CodeSigning {
namespace {

// The outermost bundle counts as level 0, so bundles up to level 16 are signed and one at level 17
// is refused. This bounds the recursion in sign.
constexpr int maximumNesting = 16;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Opens one path component relative to an already open directory. Only the error for something
// that is not a real directory becomes a CodeSigningError about the bundle; other system errors,
// such as a permission failure, pass through unchanged.
FileDescriptor openDirectory(int parent, const std::string& name, const std::string& shown) {
  try {
    return openDirectoryNoFollow(parent, name, shown);
  } catch (const std::system_error& error) {
    if (isNotARealDirectory(error)) {
      throw CodeSigningError(shown + " is not a directory of the bundle");
    }
    throw;
  }
}

// Each directory is opened relative to its parent's descriptor, so renaming or swapping a path
// component midway cannot send the files to another place.
void writeSignatureFiles(const std::filesystem::path& bundle, const std::string& resources,
                         const std::string& signature) {
  FileDescriptor root = openDirectoryNoFollow(AT_FDCWD, bundle.string(), bundle.string());
  FileDescriptor contents = openDirectory(root.get(), "Contents", "Contents");
  // EEXIST is accepted because a bundle signed before already has the directory. It is also what
  // mkdirat reports for a file or symlink of that name, which the no-follow open below then
  // refuses.
  if (::mkdirat(contents.get(), "_CodeSignature", 0755) != 0 && errno != EEXIST) {
    throwErrno("Cannot create Contents/_CodeSignature");
  }
  FileDescriptor directory =
      openDirectory(contents.get(), "_CodeSignature", "Contents/_CodeSignature");
  // The seal first: a signature over an older seal fails to verify rather than passing.
  for (const auto& [name, bytes, shown] :
       {std::tuple{"CodeResources", &resources, codeResourcesPath},
        std::tuple{"CodeSignature", &signature, codeSignaturePath}}) {
    AtomicReplacement replacement(directory.get(), name, std::string(shown), 0644);
    replacement.write(*bytes);
    replacement.commit();
  }
}

// The signing time as CMS states it: UTCTime up to 2049, GeneralizedTime after.
void addSigningTime(CMS_SignerInfo* signer, std::time_t time) {
  // The attribute call copies the time, so this pointer keeps ownership and frees it on every way
  // out. The length of -1 tells OpenSSL that it is given an ASN.1 object of the stated type, not
  // raw bytes.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> stated(ASN1_TIME_set(nullptr, time),
                                                               ASN1_TIME_free);
  if (!stated || CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_signingTime, stated->type,
                                             stated.get(), -1) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot state the signing time"));
  }
}

// Returns the DER bytes of a CMS signature that leaves out the content itself. Both bundle seals
// and signDetached come through here, so the certificate and time handling is the same for both.
std::string signSeal(const std::string& resources, const SigningIdentity& identity,
                     std::optional<std::time_t> signingTime) {
  // OpenSSL 3.0's CMS makes no Ed25519 signature (it asks the key for a digest to sign, which pure
  // EdDSA has none of): say so rather than pass on its "no default digest".
  if (EVP_PKEY_get_id(identity.key.get()) == EVP_PKEY_ED25519) {
    throw CodeSigningError(
        "An Ed25519 key cannot sign code here (this OpenSSL's CMS has no Ed25519 signatures): "
        "sign with an RSA key");
  }
  ERR_clear_error();
  Crypto::CertificateStack chain(sk_X509_new_null());
  if (!chain) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot allocate a certificate list"));
  }
  for (const auto& certificate : identity.chain) {
    // Every certificate goes in once, the signer's included: publishers' chain files often
    // repeat one (the leaf, or issuers that also follow the leaf in its own file).
    bool included = X509_cmp(certificate.get(), identity.certificate.get()) == 0;
    // With signer L and a chain of L, A, A, R, the list becomes A, R. L is left out because
    // CMS_sign adds the signer's certificate itself.
    for (int i = 0; !included && i < sk_X509_num(chain.get()); ++i) {
      included = X509_cmp(sk_X509_value(chain.get(), i), certificate.get()) == 0;
    }
    if (included) {
      continue;
    }
    Crypto::Certificate reference = Crypto::copy(certificate.get());
    if (sk_X509_push(chain.get(), reference.get()) <= 0) {
      throw CodeSigningError(Crypto::opensslMessage("Cannot build the certificate list"));
    }
    // The stack owns the certificate only once the push has succeeded. Releasing earlier would
    // leak it on the throw above; not releasing would free it twice.
    reference.release();
  }
  Crypto::Bio content = Crypto::memoryBio(resources);
  // Made in two steps, so that a signing time of the caller's goes in before the signature (OpenSSL
  // adds the current time only when none is there).
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  // CMS_PARTIAL leaves the structure open, so attributes can still be added. CMS_BINARY keeps line
  // endings as they are, so the digest covers the exact bytes.
  Crypto::ContentInfo cms(CMS_sign(identity.certificate.get(), identity.key.get(), chain.get(),
                                   nullptr, flags | CMS_PARTIAL));
  if (!cms) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot sign CodeResources"));
  }
  if (signingTime) {
    addSigningTime(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0), *signingTime);
  }
  // The content is digested and the signed attributes are signed here, so an attribute added after
  // this call would not be covered.
  if (CMS_final(cms.get(), content.get(), nullptr, flags) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot sign CodeResources"));
  }
  Crypto::Bio out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) {
    throw CodeSigningError(Crypto::opensslMessage("Cannot encode the signature"));
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  // The data pointer belongs to the memory BIO, so the bytes are copied out before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(length));
}

// The nested bundle's CFBundleIdentifier, when its Info.plist has one.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) {
  PropertyList info;
  try {
    info = PropertyList::parse(readBundleFile(bundle, "Contents/Info.plist"));
  } catch (const std::exception&) {
    return std::nullopt;  // no readable Info.plist: the identifier is derived instead
  }
  const std::string* identifier = info.string("CFBundleIdentifier");
  // An identifier with characters outside the accepted set is treated like a missing one, so the
  // caller falls back to a derived name instead of failing.
  if (!identifier || !isValidIdentifier(*identifier)) {
    return std::nullopt;
  }
  return *identifier;
}

// For parent "com.example.app", a nested "Helper.app" without its own identifier becomes
// "com.example.app.Helper". Only the last extension is dropped, and a name with a space, such as
// "My Helper.app", is refused.
std::string nestedIdentifier(const std::filesystem::path& nested, const std::string& parent) {
  if (auto own = bundleIdentifier(nested)) {
    return *own;
  }
  std::string derived = parent + "." + nested.stem().string();
  if (!isValidIdentifier(derived)) {
    throw CodeSigningError(nested.string() +
                           ": no usable CFBundleIdentifier and its name cannot form one");
  }
  return derived;
}

// Signs one bundle and, when deep, calls itself for each nested one before finishing its own seal.
// If a later step of the outer bundle fails, nested bundles already signed keep their new
// signatures.
void sign(const std::filesystem::path& bundle, const SigningIdentity& identity,
          const std::string& identifier, bool deep, std::optional<std::time_t> signingTime,
          int nesting) {
  if (nesting > maximumNesting) {
    throw CodeSigningError("Bundles are nested too deeply: " + bundle.string());
  }
  if (createStaticCode(bundle).status != success) {
    throw CodeSigningError(bundle.string() + " is not a bundle directory");
  }
  BundleTree tree = scanBundle(bundle, ScanContents::withDigests);
  // What the checks would refuse is never signed.
  if (auto problem = protectionProblem(tree)) {
    throw CodeSigningError(bundle.string() + ": " + *problem + ", which a valid bundle may not be");
  }
  BundleSeal seal;
  seal.identifier = identifier;
  for (const auto& entry : tree.entries) {
    if (entry.signature) {
      continue;  // written anew below
    }
    switch (entry.type) {
      case BundleEntry::Type::file:
        seal.files[entry.path] = {SealedItem::Type::file, entry.sha256, entry.mode, {}};
        break;
      case BundleEntry::Type::symlink:
        seal.files[entry.path] = {SealedItem::Type::symlink, {}, 0, entry.target};
        break;
      case BundleEntry::Type::folder:
        seal.folders[entry.path] = entry.mode;
        break;
      case BundleEntry::Type::unsupported:
        throw CodeSigningError(bundle.string() + ": " + entry.path + " is " + entry.reason +
                               " and cannot be sealed");
      // A nested bundle is recorded twice: as a folder for its mode, and as a nested item for its
      // identifier and seal hash.
      case BundleEntry::Type::nestedBundle: {
        seal.folders[entry.path] = entry.mode;
        std::filesystem::path nested = bundle / entry.path;
        NestedSeal nestedSeal;
        if (deep) {
          nestedSeal.identifier = nestedIdentifier(nested, identifier);
          sign(nested, identity, nestedSeal.identifier, true, signingTime, nesting + 1);
        } else {
          auto code = createStaticCode(nested);
          std::string why;
          if (code.status != success ||
              checkValidity(*code.value, strictValidate | checkNestedCode, std::nullopt,
                            System::current(), &why) != success) {
            throw CodeSigningError(nested.string() +
                                   " is not validly signed (sign it first, or use --deep): " + why);
          }
          // The identifier comes from the existing seal, not from Info.plist, so the outer seal
          // names the one under which the nested bundle was really signed.
          nestedSeal.identifier =
              BundleSeal::decode(readBundleFile(nested, codeResourcesPath)).identifier;
        }
        // This has to follow the signing or checking above: deep signing rewrites the nested seal,
        // and a hash taken earlier would describe the old one.
        nestedSeal.sealHash = nestedSealHash(nested);
        seal.nested[entry.path] = std::move(nestedSeal);
        break;
      }
    }
  }
  std::string resources = seal.encode();
  // The signature is complete before writeSignatureFiles starts, so a signing failure leaves this
  // bundle's earlier files untouched. The same encoded string is signed and written.
  writeSignatureFiles(bundle, resources, signSeal(resources, identity, signingTime));
}

}  // namespace

// Accepts 1 to 255 characters. The ranges are spelled out, so the result does not depend on the
// locale, and accented letters are refused. Position is not checked: "." alone passes.
bool isValidIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.size() > 255) {
    return false;
  }
  for (char c : identifier) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

SigningIdentity SigningIdentity::read(const std::filesystem::path& keyFile,
                                      const std::filesystem::path& certificateFile,
                                      const std::optional<std::filesystem::path>& chainFile) {
  SigningIdentity identity;
  identity.key = Crypto::readPrivateKey(keyFile);
  auto certificates = Crypto::readCertificates(certificateFile);
  identity.certificate = std::move(certificates.front());
  // Certificates after the first in the same file are taken as its chain.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    identity.chain.push_back(std::move(certificates[i]));
  }
  if (chainFile) {
    for (auto& certificate : Crypto::readCertificates(*chainFile)) {
      identity.chain.push_back(std::move(certificate));
    }
  }
  // Checked when the identity is read, so a mismatched pair is reported before any bundle is
  // touched.
  if (X509_check_private_key(identity.certificate.get(), identity.key.get()) != 1) {
    throw CodeSigningError(
        Crypto::opensslMessage("The private key does not belong to the certificate"));
  }
  // The verifier refuses a signer whose certificate fails this same test, so such an identity
  // could only make signatures that do not verify.
  if (!Crypto::allowsCodeSigning(identity.certificate.get())) {
    throw CodeSigningError("The certificate " + certificateFile.string() +
                           " is not for code signing");
  }
  return identity;
}

void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity,
                const std::string& identifier, bool deep, std::optional<std::time_t> signingTime) {
  // Checks just the outermost identifier; those of nested bundles pass the same test in
  // nestedIdentifier.
  if (!isValidIdentifier(identifier)) {
    throw CodeSigningError("Invalid identifier \"" + identifier +
                           "\": use letters, digits, '.', '-' and '_'");
  }
  sign(bundle, identity, identifier, deep, signingTime, 0);
}

std::string signDetached(std::string_view content, const SigningIdentity& identity,
                         std::optional<std::time_t> signingTime) {
  return signSeal(std::string(content), identity, signingTime);
}

}  // namespace Platform::CodeSigning
