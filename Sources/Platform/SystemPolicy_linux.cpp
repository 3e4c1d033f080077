/*
 * Decides whether an application bundle may run, refusing at the first check that does not hold.
 * The bundle is opened as static code, its signature is validated against an Apple anchor
 * requirement and the given host profile, and then the signer's certificate fields are read and
 * compared with each other. Acceptance is reached only at the end, after signature, chain and
 * signer name have all passed.
 */
#include "Platform/SystemPolicy.hpp"

#include "Platform/CodeSigning.hpp"

// --- Security-critical: the assessment that admits an application to run. ---

namespace Platform::SystemPolicy {
namespace {

constexpr std::string_view developerIDPrefix = "Developer ID Application: ";

Assessment rejected(std::string reason) {
  return {false, std::move(reason)};
}

}  // namespace

Assessment assessExecution(const std::filesystem::path& bundle, const System& system) {
  namespace CS = CodeSigning;
  try {
    auto code = CS::createStaticCode(bundle);
    if (code.status != CS::success) {
      return rejected("not an application bundle (status " + std::to_string(code.status) + ")");
    }
    auto anchored = CS::createRequirement("anchor apple generic");
    std::string detail;
    CS::Status status = CS::checkValidity(
        *code.value, CS::checkAllArchitectures | CS::checkNestedCode | CS::strictValidate,
        anchored.value, system, &detail);
    if (status != CS::success) {
      return rejected(detail + " (status " + std::to_string(status) + ")");
    }
    auto information = CS::copySigningInformation(*code.value, system);
    if (information.status != CS::success || !information.value->anchored) {
      return rejected("the signer cannot be read");
    }
    const auto& signer = *information.value;
    // Exactly one non-empty unit is required, because the name check below needs a single
    // unambiguous team to compare with.
    if (signer.leafOrganizationalUnits.size() != 1 || signer.leafOrganizationalUnits[0].empty()) {
      return rejected("the signer names no single team");
    }
    const std::string& team = signer.leafOrganizationalUnits[0];
    const std::string& name = signer.leafCommonName;
    std::string suffix = " (" + team + ")";
    // The strict size test keeps prefix and suffix from overlapping and leaves at least one
    // character for the name between them. For team "AB12" the prefix takes 26 characters and "
    // (AB12)" takes 7, so a name needs 34 or more.
    bool developerID = name.size() > developerIDPrefix.size() + suffix.size() &&
                       name.compare(0, developerIDPrefix.size(), developerIDPrefix) == 0 &&
                       name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (!developerID) {
      return rejected("the signer \"" + name + "\" is not a Developer ID Application certificate");
    }
    return {true, {}};
  } catch (const std::exception& error) {
    return rejected(error.what());
  }
}

}  // namespace Platform::SystemPolicy

// --- End of security-critical section. ---
