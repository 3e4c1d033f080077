#pragma once

// One installation handed to the install step program (InstallStepProgram.cpp): what install()
// is called with, and where the program stops to wait for the test. Written by the test as JSON,
// read by the program.

#include <filesystem>
#include <string>

#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

namespace InstallationTest {

struct InstallJob {
  InstallerCore::Config config;
  Platform::System system;  // its Applications folder is the one installed into
  std::filesystem::path image;
  InstallerCore::Artifact artifact;
  // The step after which the program reports "stopped" and waits for the test to let it go on
  // (or to end it); empty for a run that never stops.
  std::string stopAfter;
  // Whether the file system refuses to exchange names (EINVAL), so that the swap takes its two
  // renames.
  bool noExchange = false;
  // Whether a sealed file of the installed copy is changed once the journal says "installed", so
  // that the final check fails and the swap is run backwards.
  bool failFinalCheck = false;
};

std::string encodeJob(const InstallJob& job);
// Throws nlohmann::json::exception (or InstallerError) on a document that encodeJob did not make.
InstallJob decodeJob(const std::string& text);

}  // namespace InstallationTest
