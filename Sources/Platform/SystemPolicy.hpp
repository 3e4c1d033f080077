#pragma once

#include <filesystem>
#include <string>

#include "Platform/System.hpp"

// The system's assessment of whether an application may run (the gatekeeper behind spctl).
namespace Platform::SystemPolicy {

struct Assessment {
  bool accepted = false;
  std::string reason;  // why it was rejected; empty when accepted
};

// Accepts a bundle whose signature is valid with the all-architectures, nested-code and strict
// checks, whose chain ends at one of `system.codeSigningAnchors`, and whose signer is a
// "Developer ID Application: NAME (TEAM)" code-signing certificate with the subject OU TEAM.
// Never throws.
Assessment assessExecution(const std::filesystem::path& bundle,
                           const System& system = System::current());

}  // namespace Platform::SystemPolicy
