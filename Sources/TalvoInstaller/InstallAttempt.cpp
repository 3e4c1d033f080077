#include "TalvoInstaller/InstallAttempt.hpp"

#include <algorithm>
#include <chrono>

#include "InstallerCore/DownloadCache.hpp"
#include "InstallerCore/ErrorDescription.hpp"
#include "InstallerCore/Events.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "InstallerCore/SignedFeed.hpp"
#include "InstallerCore/SpaceHeadroom.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/SystemLog.hpp"

namespace TalvoInstaller {
namespace {

namespace fs = std::filesystem;
using namespace InstallerCore;

void record(const AttemptSettings& settings, const std::string& event,
            const std::optional<std::string>& version = std::nullopt) {
  InstallerEvents::record(settings.system, event, version);
}

// The bytes the download still has to write into `image`: the artifact's size less a regular file
// already at the image's name (a partial or complete earlier download), never below 0. A file
// that cannot be looked at counts as absent, so that the whole size is asked for.
std::int64_t stillToDownload(const fs::path& image, std::int64_t size) {
  std::optional<Platform::FileStatus> found;
  try {
    found = Platform::linkStatus(image);
  } catch (const std::exception&) {
    // Counted as absent; the download itself reports what is wrong with the file.
  }
  if (!found || !found->isRegular()) {
    return size;
  }
  return std::max<std::int64_t>(0, size - found->size);
}

// Whether an unfinished installation must be carried on. A marker that cannot be read (not
// text, a directory at its name) counts as one: the attempt's first step replaces it, where a
// failed search would only meet it again on every Retry and every run.
bool markerPending(const fs::path& cache, const std::string& channelURL) {
  try {
    return PendingInstallation::shouldResume(cache, channelURL);
  } catch (const std::system_error&) {
    return true;
  }
}

// The feed's bytes. When they cannot be fetched (offline, the server down) and the search has
// just put the user's application back, that copy is opened instead of showing the error, if it
// still verifies: the user gets Talvo without the network, and the marker stays, so that the
// next run that reaches the server finishes the installation. Returns none when it did.
std::optional<std::string> fetchFeed(Downloader& downloader, const Installation& installation,
                                     const AttemptSettings& settings,
                                     const AttemptCallbacks& callbacks) {
  try {
    return downloader.manifest();
  } catch (const std::exception& error) {
    if (!settings.restored || settings.cancellation->isCancelled()) {
      throw;
    }
    std::optional<fs::path> copy;
    try {
      copy = installation.existing(settings.directory, std::nullopt);
    } catch (const std::exception&) {
      // Not a copy to open: the feed's own error is the one to show.
    }
    if (!copy) {
      throw;
    }
    Platform::systemLog("Installer failed: %@", error.what());
    callbacks.alreadyInstalled(*copy);
    return std::nullopt;
  }
}

// The steps of an attempt; returns normally only when one of the ending answers has been given.
void attempt(const AttemptSettings& settings, const AttemptCallbacks& callbacks) {
  const fs::path cache = privateCache(settings.system);
  PendingInstallation::begin(cache, settings.config.channelURL);

  const Installation installation(settings.config, settings.system);
  Downloader downloader(settings.config, settings.cancellation, settings.transport);
  if (settings.downloadTiming) {
    useTiming(downloader, *settings.downloadTiming);
  }
  const auto feed = fetchFeed(downloader, installation, settings, callbacks);
  if (!feed) {
    return;
  }
  // A signed feed is proven (signature, expiry, serial) before its reader sees it, and a release
  // below the configured floor is refused, before anything is downloaded.
  const Manifest manifest = SignedFeed::readReleaseFeed(*feed, settings.config, settings.system,
                                                        cache, std::chrono::system_clock::now());
  const Artifact artifact = manifest.artifact(nativeArch());
  record(settings, "manifest_resolved", artifact.appVersion);

  if (compareVersion(settings.system.osVersion, artifact.minOSVersion) < 0) {
    throw InstallerError("This macOS version is not supported");
  }
  const fs::path image = cache / (artifact.sha512 + ".dmg");
  // What this attempt is about to download stays, however old: it resumes from there.
  cleanExpiredDownloads(cache, image);

  if (auto current = installation.existing(settings.directory, artifact.appVersion)) {
    // Nothing downloaded is needed any more, this release's image or another's (a partial image
    // of a withdrawn release would otherwise send every run online as an unfinished one).
    DownloadCache::removeDownloadedPackages(cache);
    PendingInstallation::complete(cache);
    callbacks.alreadyInstalled(*current);
    return;
  }
  installation.checkApplicationsFolder(settings.directory, artifact.installedSizeBytes);
  // An image already in the cache takes no more room as it is completed.
  installation.checkSpace(cache, SpaceHeadroom::added(stillToDownload(image, artifact.sizeBytes),
                                                      SpaceHeadroom::cache));
  installation.recover(settings.directory, false);

  record(settings, "payload_started", artifact.appVersion);
  downloader.download(artifact, image, callbacks.progress);
  // A close request that came while the download was finishing still stops the attempt here,
  // before anything is installed.
  settings.cancellation->check();
  record(settings, "payload_verified", artifact.appVersion);

  callbacks.enterInstallPhase();
  record(settings, "install_started", artifact.appVersion);
  // Runs killed during their installation left their images attached; they go before this one
  // is attached, so that volumes do not pile up.
  InstallerDiskImage::detachLeftovers(cache, settings.system);
  const fs::path installed =
      installation.install(image, artifact, settings.directory, callbacks.installMessage);
  record(settings, "install_succeeded", artifact.appVersion);

  record(settings, DownloadCache::removeInstalledPackage(image) ? "payload_cache_removed"
                                                                : "payload_cache_cleanup_deferred");
  PendingInstallation::complete(cache);
  callbacks.succeeded(installed);
}

}  // namespace

SearchResult searchInstalledCopy(const AttemptSettings& settings) {
  const fs::path cache = privateCache(settings.system);
  const Installation installation(settings.config, settings.system);
  SearchResult result;
  // An interrupted installation may also have left a copy that fails its final check in place;
  // otherwise a damaged copy is left to the attempt, which installs the release over it.
  const bool pending = markerPending(cache, settings.config.channelURL);
  try {
    if (installation.restoreBackup(settings.directory, pending)) {
      result.restored = settings.directory / "Talvo.app";
    }
  } catch (const std::exception& error) {
    // The attempt's recovery meets the same problem and reports it; until then the search goes
    // on as if there had been nothing to put back.
    Platform::systemLog("Installer failed: %@", error.what());
  }
  if (pending) {
    // An unfinished installation is always carried on, even when a copy is installed.
    record(settings, "pending_install_resumed");
    return result;
  }
  result.copy = installation.existing(settings.directory, std::nullopt);
  return result;
}

void runInstallAttempt(const AttemptSettings& settings, const AttemptCallbacks& callbacks) {
  try {
    attempt(settings, callbacks);
  } catch (...) {
    if (settings.cancellation->isCancelled()) {
      record(settings, "cancelled");
    } else {
      // The reason goes with the failure, so that whoever looks at the log sees why.
      InstallerEvents::record(settings.system, "installer_failed", std::nullopt,
                              describe(std::current_exception()));
    }
    callbacks.failed(std::current_exception());
  }
}

}  // namespace TalvoInstaller
