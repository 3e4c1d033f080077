#include "TalvoInstaller/InstallAttempt.hpp"

#include <unistd.h>

#include "InstallerCore/DownloadCache.hpp"
#include "InstallerCore/Events.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/PendingInstallation.hpp"

namespace TalvoInstaller {
namespace {

namespace fs = std::filesystem;
using namespace InstallerCore;

// Room for the image on the cache's volume, and for the staged copy beside the installed one.
constexpr std::int64_t cacheHeadroom = 134'217'728;         // 128 MiB
constexpr std::int64_t applicationsHeadroom = 536'870'912;  // 512 MiB

void record(const AttemptSettings& settings, const std::string& event,
            const std::optional<std::string>& version = std::nullopt) {
  InstallerEvents::record(settings.system, event, version);
}

// The steps of an attempt; returns normally only when one of the ending answers has been given.
void attempt(const AttemptSettings& settings, const AttemptCallbacks& callbacks) {
  const fs::path cache = privateCache(settings.system);
  PendingInstallation::begin(cache, settings.config.channelURL);

  Downloader downloader(settings.config, settings.cancellation, settings.transport);
  const Manifest manifest = readUpdateFeed(downloader.manifest(), settings.config);
  const Artifact artifact = manifest.artifact(nativeArch());
  record(settings, "manifest_resolved", artifact.appVersion);

  if (compareVersion(settings.system.osVersion, artifact.minOSVersion) < 0) {
    throw InstallerError("This macOS version is not supported");
  }
  cleanExpiredDownloads(cache);

  const fs::path image = cache / (artifact.sha512 + ".dmg");
  const Installation installation(settings.config, settings.system);
  if (auto current = installation.existing(settings.directory, artifact.appVersion)) {
    DownloadCache::removeInstalledPackage(image);
    PendingInstallation::complete(cache);
    callbacks.alreadyInstalled(*current);
    return;
  }
  if (::access(settings.directory.c_str(), W_OK) != 0) {
    throw InstallerError(
        "Applications is not writable. Check folder permissions or use the full DMG");
  }
  installation.checkSpace(cache, artifact.sizeBytes + cacheHeadroom);
  installation.checkSpace(settings.directory,
                          2 * artifact.installedSizeBytes + applicationsHeadroom);
  installation.recover(settings.directory, false);

  record(settings, "payload_started", artifact.appVersion);
  downloader.download(artifact, image, callbacks.progress);
  // A close request that came while the download was finishing still stops the attempt here,
  // before anything is installed.
  settings.cancellation->check();
  record(settings, "payload_verified", artifact.appVersion);

  callbacks.enterInstallPhase();
  record(settings, "install_started", artifact.appVersion);
  const fs::path installed =
      installation.install(image, artifact, settings.directory, callbacks.installMessage);
  record(settings, "install_succeeded", artifact.appVersion);

  record(settings, DownloadCache::removeInstalledPackage(image) ? "payload_cache_removed"
                                                                : "payload_cache_cleanup_deferred");
  PendingInstallation::complete(cache);
  callbacks.succeeded(installed);
}

}  // namespace

std::optional<fs::path> searchInstalledCopy(const AttemptSettings& settings) {
  const fs::path cache = privateCache(settings.system);
  if (PendingInstallation::shouldResume(cache, settings.config.channelURL)) {
    // An unfinished installation is always carried on, even when a copy is installed.
    record(settings, "pending_install_resumed");
    return std::nullopt;
  }
  return Installation(settings.config, settings.system).existing(settings.directory, std::nullopt);
}

void runInstallAttempt(const AttemptSettings& settings, const AttemptCallbacks& callbacks) {
  try {
    attempt(settings, callbacks);
  } catch (...) {
    record(settings, settings.cancellation->isCancelled() ? "cancelled" : "installer_failed");
    callbacks.failed(std::current_exception());
  }
}

}  // namespace TalvoInstaller
