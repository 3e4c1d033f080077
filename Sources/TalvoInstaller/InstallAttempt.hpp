#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

namespace TalvoInstaller {

// What a background phase works with: copies taken on the main thread when it starts.
struct AttemptSettings {
  InstallerCore::Config config;
  Platform::System system;
  std::filesystem::path directory;  // the Applications folder
  std::optional<InstallerCore::TransportOptions> transport;
  std::shared_ptr<InstallerCore::Cancellation> cancellation;
  // The application that the start-up search put back from a backup: opened instead of showing
  // the error when the attempt cannot fetch the feed (the marker stays for the next run).
  std::optional<std::filesystem::path> restored{};
  // The downloader's pauses and limits; none: its own.
  std::optional<InstallerCore::DownloadTiming> downloadTiming{};
};

// The answers of an install attempt. Each is called on the attempt's own thread, except
// `progress`, which the downloader calls on its transfer thread, one call at a time. Exactly one
// of `alreadyInstalled`, `succeeded` and `failed` ends an attempt.
struct AttemptCallbacks {
  InstallerCore::Progress progress;
  // Switches the window to the install phase and returns once that is done, so that the close
  // button can no longer cancel; throws when the switch could not happen.
  std::function<void()> enterInstallPhase;
  // A status message that the install transaction reports.
  std::function<void(InstallerCore::InstallerMessage)> installMessage;
  // A trusted copy at least as new as the release is installed already.
  std::function<void(const std::filesystem::path& application)> alreadyInstalled;
  std::function<void(const std::filesystem::path& application)> succeeded;
  std::function<void(std::exception_ptr error)> failed;
};

// What the start-up search found.
struct SearchResult {
  std::optional<std::filesystem::path> copy;        // a trusted installed copy to open
  std::optional<std::filesystem::path> restored{};  // the application put back from a backup
};

// Looks for a copy to open at start-up. A missing application is first put back from the newest
// backup that an installation set aside, which needs no network. Then no copy is found when an
// unfinished installation must be redone (recording "pending_install_resumed"; a marker that
// cannot be read counts as one), else a trusted installed copy of any version. Throws what the
// cache or the verification throws.
SearchResult searchInstalledCopy(const AttemptSettings& settings);

// One install attempt from the feed to an installed application, recording its milestones in the
// event log. Never throws: every error ends in `failed`, after "cancelled" or "installer_failed"
// (with the error's description) has been recorded.
void runInstallAttempt(const AttemptSettings& settings, const AttemptCallbacks& callbacks);

}  // namespace TalvoInstaller
