// Verifying a bundle and the preflight checks that guard an installation.
#include "InstallerCore/Installation.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "InstallerCore/InstalledCopy.hpp"
#include "InstallerCore/InstalledVersion.hpp"
#include "InstallerCore/SpaceHeadroom.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/TrustedProgram.hpp"
#include "Platform/VolumeSpace.hpp"
#include "Platform/Workspace.hpp"

namespace InstallerCore {
namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;

// Strict validation, nested code and all architectures.
constexpr std::uint32_t validityFlags =
    CS::strictValidate | CS::checkNestedCode | CS::checkAllArchitectures;
static_assert(validityFlags == 25);

// "13" -> "13.0.0"; empty pieces are dropped first, so "13..1" is "13.1.0".
std::string normalizedMinimum(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto end = dot == std::string::npos ? text.size() : dot;
    if (end > start) {
      pieces.push_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  require(!pieces.empty() && pieces.size() <= 3, "Invalid minimum macOS version");
  while (pieces.size() < 3) {
    pieces.emplace_back("0");
  }
  return pieces[0] + "." + pieces[1] + "." + pieces[2];
}

}  // namespace

Installation::Installation(Config config, Platform::System system)
    : config_(std::move(config)), system_(std::move(system)) {}

void Installation::verifyApp(const fs::path& bundle, const std::string& expectedVersion) const {
  // --- Security-critical: who signed the code that will run, and what it claims to be. ---
  auto code = CS::createStaticCode(bundle);
  require(code.status == CS::success && code.value, "Invalid application bundle");
  // The configuration is embedded at build time; its two values go into the text as they are.
  const std::string text = "anchor apple generic and identifier \"" + config_.bundleID +
                           "\" and certificate leaf[subject.OU] = \"" + config_.macTeamID + "\"";
  auto requirement = CS::createRequirement(text);
  require(requirement.status == CS::success && requirement.value, "Invalid signing requirement");
  require(CS::checkValidity(*code.value, validityFlags, requirement.value, system_) == CS::success,
          "Application signature or publisher mismatch");

  // Only a bundle whose seal holds is read: its property list is now the signed one.
  const auto metadata = ApplicationMetadata::read(bundle);
  require(metadata.bundleID == config_.bundleID, "Application identity mismatch");
  require(metadata.version == expectedVersion, "Application version mismatch");

  const auto info = Platform::PropertyList::read(bundle / "Contents" / "Info.plist");
  if (const std::string* minimum = info.string("LSMinimumSystemVersion")) {
    const auto required = normalizedMinimum(*minimum);
    require(compareVersion(system_.osVersion, required) >= 0,
            "This macOS version is not supported");
  }

  // The system's own assessment has the last word; its output says nothing we use.
  run(system_.spctl, {"--assess", "--type", "execute", bundle.string()});
  // --- End of the security-critical checks. ---
}

std::optional<fs::path> Installation::existing(
    const fs::path& directory, const std::optional<std::string>& minimumVersion) const {
  auto candidate = directory / "Talvo.app";
  if (!Platform::fileStatus(candidate, Platform::Links::follow)) {
    return std::nullopt;
  }
  // A bundle without a readable identity is an error, not an absence.
  const auto metadata = ApplicationMetadata::read(candidate);
  require(metadata.bundleID == config_.bundleID, "An unrelated application occupies Talvo.app");
  if (minimumVersion && InstalledVersion::isOlder(metadata.version, *minimumVersion)) {
    return std::nullopt;  // an older copy counts as absent, as does one whose version is no release
  }
  // A copy that another account could change, itself or by renaming another in its place, could
  // change between its check and its launch: it is damaged, never opened.
  if (InstalledCopy::isOpenToOthers(directory) || !InstalledCopy::isOwnedSafely(candidate)) {
    return std::nullopt;
  }
  try {
    verifyApp(candidate, metadata.version);
  } catch (const InstallerError&) {
    // A copy of ours that no longer verifies is damaged, not trusted: it is never opened, and
    // the installation that follows replaces it. Platform errors still reach the caller.
    return std::nullopt;
  }
  return candidate;
}

void Installation::checkSpace(const fs::path& onVolume, std::int64_t bytes) const {
  const auto available = Platform::volumeSpace(onVolume).availableBytes;
  require(available.has_value(), "Cannot read available disk space");
  require(*available >= bytes, "Not enough disk space");
}

void Installation::checkApplicationsFolder(const fs::path& directory,
                                           std::int64_t installedSizeBytes) const {
  const std::string refused =
      "Applications is not writable. Check folder permissions or use the full DMG";
  require(Platform::isWritable(directory), refused);
  // Whatever is installed where anyone may rename or replace it is theirs to swap before it runs.
  require(!InstalledCopy::isOpenToOthers(directory), refused);
  // A copy that another account could change is installed over and removed; one that this user
  // cannot remove (another's in a sticky folder, say) leaves no way to install.
  const auto target = directory / "Talvo.app";
  if (const auto status = Platform::linkStatus(target);
      status && status->isDirectory() && !InstalledCopy::isOwnedSafely(target)) {
    require(Platform::mayRemoveBundle(target), refused);
  }
  checkSpace(directory, SpaceHeadroom::forApplications(installedSizeBytes));
}

void Installation::notRunning() const {
  require(Platform::Workspace::runningApplications(config_.bundleID).empty(),
          "Close Talvo after saving your work, then retry. Recordings will not be interrupted.");
}

void Installation::notRunning(const fs::path& directory) const {
  const auto target = directory / "Talvo.app";
  require(Platform::Workspace::runningApplications(config_.bundleID, target,
                                                   target / "Contents" / "MacOS" / "Talvo")
              .empty(),
          "Close Talvo after saving your work, then retry. Recordings will not be interrupted.");
}

}  // namespace InstallerCore
