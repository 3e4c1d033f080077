/*
 * Makes a three-level code signing identity and saves it as PEM files. create() issues root,
 * intermediate and leaf in that order, since each is signed with the key of the one before.
 * issue() translates a request into the general certificate factory's form, and write() stores the
 * result without replacing existing files.
 */
#include "Tools/certificates/PublisherIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/FileIO.hpp"

namespace PublisherIdentity {
namespace {

using Platform::CodeSigningError;
namespace Crypto = Platform::Crypto;

// O_EXCL makes the open fail if the path exists, so a file that appears after write() has looked
// is still not overwritten. The data is synced before the file is closed.
void writeNewFile(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  auto fd = Platform::openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  Platform::writeAll(fd.get(), bytes, path);
  Platform::syncFile(fd.get(), path);
  Platform::closeFile(std::move(fd), path);
}

}  // namespace

// The subject order is fixed as O, OU, CN, with unset optional fields left out. Key usage and path
// length keep the factory's defaults, so key usage follows from the CA flag and the key type.
Issued issue(const CertificateRequest& request, const Issued* issuer) {
  Certificates::CertificateRequest certificate;
  if (request.organization) {
    certificate.subject.emplace_back("O", *request.organization);
  }
  if (request.organizationalUnit) {
    certificate.subject.emplace_back("OU", *request.organizationalUnit);
  }
  certificate.subject.emplace_back("CN", request.commonName);
  certificate.certificateAuthority = request.certificateAuthority;
  if (request.codeSigning) {
    certificate.extendedKeyUsage = {"codeSigning"};
    // Critical means that a verifier that does not understand the extension must reject the
    // certificate.
    certificate.extendedKeyUsageCritical = true;
  }
  certificate.validFromSeconds = request.validFromSeconds;
  certificate.validForSeconds = request.validForSeconds;
  certificate.keyType = request.keyType;
  return Certificates::issue(certificate, issuer);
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
  // For the name "Example" and the team "T1" this reads "Developer ID Application: Example (T1)";
  // the team also stands alone in OU.
  leaf.commonName = "Developer ID Application: " + name + " (" + team + ")";
  leaf.organizationalUnit = team;
  leaf.organization = name;
  leaf.codeSigning = true;
  identity.leaf = issue(leaf, &identity.intermediate);
  return identity;
}

void write(const Identity& identity, const std::filesystem::path& directory) {
  // An existing directory is accepted and keeps its permissions; missing parents are not created.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + directory.string());
  }
  const char* names[] = {"root.pem", "intermediate.pem", "leaf.pem", "leaf.key", "chain.pem"};
  // All names are checked before the first write, so a file left from an earlier run stops the
  // call with nothing written. lstat also counts a dangling symbolic link as existing.
  for (const char* name : names) {
    struct stat status {};
    if (::lstat((directory / name).c_str(), &status) == 0) {
      throw CodeSigningError((directory / name).string() + " already exists");
    }
  }
  std::string root = Crypto::pemEncode(identity.root.certificate.get());
  std::string intermediate = Crypto::pemEncode(identity.intermediate.certificate.get());
  // The leaf's key is the one private key saved, readable by its owner alone. The keys of the root
  // and the intermediate stay in the Identity, so the files cannot be used to issue more
  // certificates.
  writeNewFile(directory / "leaf.key", Crypto::pemEncode(identity.leaf.key.get()), 0600);
  writeNewFile(directory / "root.pem", root, 0644);
  writeNewFile(directory / "intermediate.pem", intermediate, 0644);
  writeNewFile(directory / "leaf.pem", Crypto::pemEncode(identity.leaf.certificate.get()), 0644);
  // Issuers only, nearest to the leaf first; the leaf has its own file.
  writeNewFile(directory / "chain.pem", intermediate + root, 0644);
}

}  // namespace PublisherIdentity
