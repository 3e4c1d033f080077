#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/System.hpp"

// The static code checks of the platform's code-signing service. A signed bundle carries
// Contents/_CodeSignature/CodeResources (an XML property list sealing every file of the bundle and
// every nested bundle) and Contents/_CodeSignature/CodeSignature (a detached DER CMS SignedData
// over CodeResources, made by the leaf certificate, its chain included). Every call answers with a
// status code, 0 meaning success, as the service it stands in for does; nothing here throws for a
// bad bundle, a bad signature or a bad requirement text.
namespace Platform::CodeSigning {

// Status codes. The values are those of the service's own result codes for the same conditions.
using Status = std::int32_t;
inline constexpr Status success = 0;
// createStaticCode: nothing exists at the path.
inline constexpr Status staticCodeNotFound = -67068;
// createStaticCode: the path is not a bundle directory (no Contents folder, or a symbolic link).
inline constexpr Status badBundleFormat = -67028;
// checkValidity: a flag outside 1 (all architectures), 8 (nested code) and 16 (strict).
inline constexpr Status invalidFlags = -67070;
// checkValidity: the bundle carries no signature (CodeResources or CodeSignature missing).
inline constexpr Status unsignedCode = -67062;
// checkValidity: the CMS signature does not verify over CodeResources, or does not parse.
inline constexpr Status signatureFailed = -67061;
// checkValidity: the signature's certificates do not form a valid code-signing chain from the
// signer to a self-signed root or an anchor (expired, broken, stray certificates, no code-signing
// extended key usage on the leaf).
inline constexpr Status signatureNotVerifiable = -67060;
// checkValidity: CodeResources is signed but is not a seal of the expected shape.
inline constexpr Status badDictionaryFormat = -67058;
// checkValidity (strict): a file, link or bundle on disk that the seal does not cover.
inline constexpr Status resourcesNotSealed = -67057;
// checkValidity: a sealed file, link or nested bundle is missing.
inline constexpr Status resourcesNotFound = -67056;
// checkValidity: a sealed file's contents, type, mode or link target differ from its seal.
inline constexpr Status badResource = -67054;
// checkValidity (strict): a symbolic link whose target leaves the bundle.
inline constexpr Status invalidSymlink = -67003;
// checkValidity: a nested bundle has no signature.
inline constexpr Status unsignedNestedCode = -67022;
// checkValidity: a nested bundle's seal in its parent does not match it, or (nested flag) the
// nested bundle is not itself valid.
inline constexpr Status badNestedCode = -67021;
// createRequirement: the text is not in the requirement language.
inline constexpr Status requirementInvalid = -67052;
// checkValidity: the signature is valid but does not satisfy the requirement.
inline constexpr Status requirementFailed = -67050;

// Validation flags; any combination of these, 0 included, is accepted.
inline constexpr std::uint32_t checkAllArchitectures = 1;
inline constexpr std::uint32_t checkNestedCode = 8;
inline constexpr std::uint32_t strictValidate = 16;

// A bundle on disk, named by its path. Creating one reads nothing beyond the bundle's top level;
// all checks happen in checkValidity.
class StaticCode {
 public:
  explicit StaticCode(std::filesystem::path bundle) : bundle_(std::move(bundle)) {}
  const std::filesystem::path& path() const noexcept { return bundle_; }

 private:
  std::filesystem::path bundle_;
};

// A compiled requirement: clauses that must all hold. The language is
//   requirement := clause ("and" clause)*
//   clause      := "anchor" "apple" "generic"                      (the chain ends at an anchor)
//                | "identifier" STRING                             (the signing identifier)
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
// where STRING is text between double quotes that holds no double quote, no backslash and no
// control character; tokens are separated by optional white space.
class Requirement {
 public:
  enum class Kind { anchorAppleGeneric, identifier, leafSubjectOU };
  struct Clause {
    Kind kind;
    std::string value;  // empty for anchorAppleGeneric
  };

  explicit Requirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
  const std::vector<Clause>& clauses() const noexcept { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

// A status and, on success, the object that was created.
template <class Value>
struct Result {
  Status status = success;
  std::optional<Value> value;
};

// The static code object for the bundle directory at `path`. Fails with staticCodeNotFound when
// nothing is there and badBundleFormat when it is not a bundle directory.
Result<StaticCode> createStaticCode(const std::filesystem::path& path);

// Compiles a requirement text; requirementInvalid for anything outside the language above.
Result<Requirement> createRequirement(std::string_view text);

// Checks the bundle's signature and seal, with `flags` as above, then the requirement if one is
// given. "anchor apple generic" trusts exactly the certificates of `system.codeSigningAnchors`.
// `detail`, when given, receives a one-line English explanation of a failure (empty on success).
Status checkValidity(const StaticCode& code, std::uint32_t flags,
                     const std::optional<Requirement>& requirement,
                     const System& system = System::current(), std::string* detail = nullptr);

// What a valid signature says about its signer; read only after checkValidity succeeded.
struct SigningInformation {
  std::string identifier;      // the signing identifier sealed in CodeResources
  std::string leafCommonName;  // the leaf certificate's subject CN (may be empty)
  std::vector<std::string> leafOrganizationalUnits;  // the leaf's subject OU entries
  bool anchored = false;  // the chain ends at one of the system's anchors
};

// The signer of a bundle whose signature verifies (the same CMS and chain checks as
// checkValidity, without the seal); the status is as checkValidity's for those checks.
Result<SigningInformation> copySigningInformation(const StaticCode& code,
                                                  const System& system = System::current());

}  // namespace Platform::CodeSigning
