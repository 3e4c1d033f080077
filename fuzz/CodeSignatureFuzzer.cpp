// Any bytes as a bundle's two signature files: the input is a seal (CodeResources) and a detached
// DER CMS signature (CodeSignature), split by the input's first two bytes (the seal's length,
// big-endian); the anchors are a test CA's root. The verifier may answer only with one of its
// statuses and a reason. A signature it accepts names a code-signing leaf that issues nothing,
// covers exactly this seal (one byte more and it no longer verifies), and is anchored only when
// it verifies at all. No OpenSSL error is left queued behind any answer.

#include <openssl/err.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/CodeSignatureVerifier.hpp"
#include "Platform/CodeSigningCrypto.hpp"

namespace {

namespace CodeSigning = Platform::CodeSigning;

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "signature verifier broke its promise: %s\n", what);
    std::abort();
  }
}

bool isStatusOfTheVerifier(CodeSigning::Status status) {
  return status == CodeSigning::success || status == CodeSigning::signatureFailed ||
         status == CodeSigning::signatureNotVerifiable;
}

CodeSigning::VerifiedSigner verify(std::string_view seal, std::string_view signature) {
  auto result = CodeSigning::verifySigner(seal, signature, CODE_SIGNATURE_FUZZER_ANCHORS);
  promise(isStatusOfTheVerifier(result.status), "one of its statuses");
  promise(ERR_peek_error() == 0, "no OpenSSL error left queued");
  if (result.status != CodeSigning::success) {
    promise(!result.detail.empty(), "a reason for every refusal");
    promise(!result.leaf && !result.anchored, "no signer and no anchor for a refusal");
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t sealLength = std::min<std::size_t>((data[0] << 8) | data[1], bytes.size());
  const std::string_view seal = bytes.substr(0, sealLength);
  const std::string_view signature = bytes.substr(sealLength);

  auto result = verify(seal, signature);
  if (result.status != CodeSigning::success) {
    return 0;
  }
  promise(result.leaf != nullptr, "the signer's certificate");
  promise(Platform::Crypto::allowsCodeSigning(result.leaf.get()), "a code-signing signer");
  promise(!Platform::Crypto::isCertificateAuthority(result.leaf.get()),
          "a signer that issues nothing");
  // What the code-signing service reads of the signer next.
  (void)Platform::Crypto::subjectEntries(result.leaf.get(), NID_organizationalUnitName);
  (void)Platform::Crypto::subjectEntries(result.leaf.get(), NID_commonName);

  std::string longer(seal);
  longer.push_back('\n');
  promise(verify(longer, signature).status == CodeSigning::signatureFailed,
          "the signature covers exactly the seal it was made for");
  return 0;
}
