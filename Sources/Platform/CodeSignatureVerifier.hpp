#pragma once

// The CMS and certificate-chain half of the code-signing checks, shared by checkValidity and
// copySigningInformation. Used by the code-signing service only.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CodeSigning.hpp"
#include "Platform/CodeSigningCrypto.hpp"

namespace Platform::CodeSigning {

struct VerifiedSigner {
  Status status = success;
  std::string detail;        // why, when status is not success
  Crypto::Certificate leaf;  // the signer, on success
  bool anchored = false;     // the chain also verifies to one of the system's anchors
};

// Verifies `signature` (detached DER CMS SignedData) over `content`: exactly one signer, a
// SHA-2 digest, the signature itself, and a valid chain from the signer to a self-signed root
// carried in the signature or to an anchor, made only of the signature's certificates; the
// signer must be a code-signing certificate. Then checks the same chain against the anchors in
// `anchorsFile` alone (an unreadable file means no anchor).
VerifiedSigner verifySigner(std::string_view content, std::string_view signature,
                            const std::filesystem::path& anchorsFile);

}  // namespace Platform::CodeSigning
