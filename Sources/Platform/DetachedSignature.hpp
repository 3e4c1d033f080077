#pragma once

#include <string>
#include <string_view>

#include "Platform/CodeSigning.hpp"
#include "Platform/System.hpp"

// A signature over bytes that are not a bundle (the release feed), checked by the code-signing
// service with the rules of a bundle's signature, so that the publisher identity that signs the
// application signs these bytes too:
//
//   auto anchored = createRequirement("anchor apple generic");
//   if (checkDetachedSignature(content, der, *anchored.value) != success) { refuse(); }
namespace Platform::CodeSigning {

// Verifies `signature` (a detached DER CMS SignedData) over exactly `content`: one signer, a
// SHA-2 digest, an unaltered structure, a code-signing leaf and a valid chain, as for a bundle;
// then `requirement`, whose "anchor apple generic" trusts exactly the certificates of
// `system.codeSigningAnchors` (anchored, not merely ending at a root the signature carries).
// There is no signing identifier here, so an "identifier" clause never holds. Answers
// signatureFailed, signatureNotVerifiable or requirementFailed, as checkValidity does; `detail`,
// when given, receives a one-line English explanation of a failure (empty on success).
Status checkDetachedSignature(std::string_view content, std::string_view signature,
                              const Requirement& requirement,
                              const System& system = System::current(),
                              std::string* detail = nullptr);

}  // namespace Platform::CodeSigning
