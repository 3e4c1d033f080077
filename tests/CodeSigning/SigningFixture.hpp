#pragma once

// Shared by the code-signing and release-tool tests: temporary directories, a publisher identity
// made for the test, sample bundles and a host profile that trusts the test's root.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/CodeSigner.hpp"
#include "Platform/System.hpp"
#include "Tools/certificates/PublisherIdentity.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace SigningTest {

// The shared test helpers under the names these tests use.
using TemporaryDirectory = TalvoTest::TemporaryDirectory;
using TalvoTest::readFile;
inline void writeFile(const std::filesystem::path& path, const std::string& bytes,
                      unsigned mode = 0644) {
  TalvoTest::createFile(path, bytes, mode);
}

// An Info.plist with the given identifier and version.
std::string infoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable = "Talvo");

// Talvo.app inside `directory`: Info.plist, an executable, resources, an internal link and a
// nested Helper.framework with its own Info.plist and executable. Returns the bundle's path.
std::filesystem::path makeBundle(const std::filesystem::path& directory,
                                 const std::string& identifier = "com.example.talvo");

// A signing identity from an identity made by PublisherIdentity.
Platform::CodeSigning::SigningIdentity signingIdentity(const PublisherIdentity::Identity& identity);
// The same for any issued leaf and its issuers.
Platform::CodeSigning::SigningIdentity signingIdentity(
    const PublisherIdentity::Issued& leaf,
    const std::vector<const PublisherIdentity::Issued*>& chain);

// The current host profile with codeSigningAnchors replaced by a PEM file of `anchors` written
// into `directory`.
Platform::System systemTrusting(const std::filesystem::path& directory,
                                const std::vector<const PublisherIdentity::Issued*>& anchors);

// Writes the identity's PEM files into `directory` (as talvo-release identity does).
void writeIdentity(const PublisherIdentity::Identity& identity,
                   const std::filesystem::path& directory);

// Every regular file under `root` (links not followed), relative paths.
std::vector<std::string> regularFiles(const std::filesystem::path& root);

// Runs a program with separate arguments and extra environment entries; no shell.
using ProcessResult = TalvoTest::ToolResult;
inline ProcessResult runProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment = {}) {
  return TalvoTest::runTool(program, arguments, environment);
}

// The offsets below `count` for which `accepted(offset)` is true, in order. The offsets are tried
// in a few processes at once: a walk over every byte of a signature runs thousands of checks.
std::vector<std::size_t> offsetsAccepted(std::size_t count,
                                         const std::function<bool(std::size_t)>& accepted);

}  // namespace SigningTest
