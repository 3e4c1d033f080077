#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/DownloadCache.hpp"
#include "InstallerCore/ErrorDescription.hpp"
#include "InstallerCore/HashedPrefix.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/TransferCurl.hpp"
#include "InstallerCore/TransferFiles.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/URLError.hpp"

namespace InstallerCore {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::int64_t feedSizeLimit = 131'072;
constexpr int attempts = 4;
// How much further than ever before an attempt must take the file to give back the attempts and
// the pauses.
constexpr std::int64_t progressCredit = 256 * 1024;
constexpr auto pauseSlice = milliseconds(100);

// The pause between attempts, cut short when the download is cancelled.
void pauseWatchingCancellation(milliseconds pause, const Cancellation& cancel) {
  const auto end = Clock::now() + pause;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    cancel.check();
    std::this_thread::sleep_for(std::min<Clock::duration>(pauseSlice, end - now));
  }
  cancel.check();
}

// The pause after failed attempt `attempt`: 1, 2 and 4 seconds.
milliseconds pauseAfter(int attempt, const DownloadTiming& timing) {
  return timing.retryPauseUnit * (1 << attempt);
}

void pause(milliseconds length, const DownloadTiming& timing, const Cancellation& cancel) {
  if (timing.pause) {
    timing.pause(length, cancel);
  } else {
    pauseWatchingCancellation(length, cancel);
  }
}

Clock::time_point now(const DownloadTiming& timing) {
  return timing.clock ? timing.clock() : Clock::now();
}

// The words of a failure's description that make a retry pointless: the server refused, the
// range is wrong, the file is bad or the address is not allowed.
constexpr std::string_view permanentMarkers[] = {"hash mismatch", "HTTP 4", "range", "Untrusted"};

// What the server or something on the way answers the same every time: a web page in place of
// the feed (a captive portal), a coded body in place of the image.
constexpr std::string_view permanentMessages[] = {"Release server answered with a web page",
                                                  "Download sent with a content coding"};

bool isPermanent(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Platform::URLError& error) {
    if (isCertificateFailure(error.code())) {
      return true;
    }
  } catch (...) {
    // Judged by the description alone.
  }
  const auto text = describe(failure);
  if (std::find(std::begin(permanentMessages), std::end(permanentMessages), text) !=
      std::end(permanentMessages)) {
    return true;
  }
  for (auto marker : permanentMarkers) {
    if (text.find(marker) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What is at `file` itself; nothing when it cannot be looked at (the transfer then reports why).
std::optional<Platform::FileStatus> cacheFileStatus(const std::filesystem::path& file) {
  try {
    return Platform::linkStatus(file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The bytes of the image on disk: 0 without a regular file.
std::int64_t lengthOnDisk(const std::filesystem::path& file) {
  auto found = cacheFileStatus(file);
  return found && found->isRegular() ? found->size : 0;
}

// An attempt that ran out of time: silent for the idle limit, trickling below the stall limit,
// or (far rarer) past the whole exchange's or the connection's limit.
bool endedAsStall(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Platform::URLError& error) {
    return error.code() == CURLE_OPERATION_TIMEDOUT;
  } catch (...) {
    return false;
  }
}

// Whether `file` is already the whole artifact: a regular file of its size with its digest. Such
// a file with another digest is not the artifact and never can be: it goes, with its validator,
// and the download fails.
bool holdsTheArtifact(const std::filesystem::path& file, const Artifact& artifact) {
  auto found = cacheFileStatus(file);
  if (!found || !found->isRegular() || found->size != artifact.sizeBytes) {
    return false;
  }
  if (hashFile(file) == artifact.sha512) {
    return true;
  }
  DownloadCache::discardImage(file);
  throw InstallerError("Downloaded file hash mismatch");
}

}  // namespace

Downloader::Downloader(Config config, std::shared_ptr<Cancellation> cancel,
                       std::optional<TransportOptions> protocols)
    : config_(std::move(config)), cancel_(std::move(cancel)), protocols_(std::move(protocols)) {
  if (!cancel_) {
    throw std::invalid_argument("Downloader needs a Cancellation");
  }
}

std::string Downloader::manifest() {
  auto url = config_.url(config_.channelURL);
  // The feed is retried as the image is, but all of it ends by this time whatever the server
  // does: the user is waiting for the first status of the attempt.
  const auto deadline = now(timing_) + timing_.feedLimit;
  for (int attempt = 0;; ++attempt) {
    cancel_->check();
    std::exception_ptr failure;
    try {
      auto timing = timing_;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - now(timing_));
      timing.totalLimit = std::clamp(left, milliseconds(1), timing_.totalLimit);
      Transfer transfer(protocols_, config_, std::nullopt, feedSizeLimit, cancel_,
                        [](std::int64_t, std::int64_t) {});
      useTiming(transfer, timing);
      return transfer.run(url);
    } catch (...) {
      failure = std::current_exception();
    }

    cancel_->check();
    const auto wait = pauseAfter(attempt, timing_);
    // No retry once no attempt could follow the pause before the deadline.
    if (isPermanent(failure) || attempt == attempts - 1 || now(timing_) + wait >= deadline) {
      std::rethrow_exception(failure);
    }
    pause(wait, timing_, *cancel_);
  }
}

void Downloader::download(const Artifact& artifact, const std::filesystem::path& file,
                          Progress progress) {
  // A finished file is never fetched again. Only a regular file counts: nothing in the cache is
  // used through a symbolic link (hashFile itself refuses one swapped in after this look).
  auto found = cacheFileStatus(file);
  // What that look hashed, which the first attempt takes up rather than reading it again.
  std::shared_ptr<HashedPrefix> prefix;
  if (found && found->isRegular()) {
    try {
      auto hashed = std::make_shared<HashedPrefix>(hashFileContents(file));
      if (hashed->digest.hexDigest() == artifact.sha512) {
        return;
      }
      prefix = std::move(hashed);
    } catch (...) {
      // Unreadable: treated like any file that is not finished.
    }
  }
  // A file as long as the image (or longer) that is not the image cannot be a prefix of it.
  if (found && found->size >= artifact.sizeBytes) {
    DownloadCache::discardImage(file);
    prefix.reset();
  }

  // The longest the file has been in this download. An attempt that takes it at least
  // `progressCredit` past that mark, and did not stall, was worth its connection: it gives back
  // the attempts and the pauses, so that a link that keeps dropping still ends with the image.
  // The mark only grows (a 200 that starts the file again is no progress) and is bounded by the
  // image's size, so this ends; a trickle still ends after four attempts.
  std::int64_t highWater = lengthOnDisk(file);
  for (int attempt = 0;; ++attempt) {
    cancel_->check();
    std::exception_ptr failure;
    try {
      Transfer transfer(protocols_, config_, file, artifact.sizeBytes, cancel_, progress);
      useTiming(transfer, timing_);
      // Only the first attempt finds the file as it was hashed.
      followWrittenDigest(transfer, std::exchange(prefix, nullptr));
      auto url = config_.url(artifact.url);
      transfer.run(url);
      // The digest computed while the body arrived; the file is read again only without one.
      const auto written = writtenFileDigest(transfer);
      if ((written ? *written : hashFile(file)) == artifact.sha512) {
        return;
      }
      DownloadCache::discardImage(file);
      throw InstallerError("Downloaded file hash mismatch");
    } catch (...) {
      failure = std::current_exception();
    }

    cancel_->check();
    const auto text = describe(failure);
    const bool refusedAtStart = text == "HTTP 416" && attempt == 0;
    if (!refusedAtStart && isPermanent(failure)) {
      std::rethrow_exception(failure);
    }
    // A transfer that failed after the last byte reached the disk (a connection dropped before
    // its end was seen, a surplus byte) left the whole file: a retry would ask for the bytes past
    // its end and be refused. Once it is whole the digest decides, after the last attempt too.
    if (holdsTheArtifact(file, artifact)) {
      return;
    }
    if (refusedAtStart) {
      // The server holds nothing past what is on disk: the partial file is not of this image.
      DownloadCache::discardImage(file);
      continue;
    }
    const std::int64_t length = lengthOnDisk(file);
    const bool progressed = !endedAsStall(failure) && length - highWater >= progressCredit;
    highWater = std::max(highWater, length);
    if (progressed) {
      // This attempt and those before it are given back: the next is a first attempt again,
      // after the first pause.
      pause(pauseAfter(0, timing_), timing_, *cancel_);
      attempt = -1;
      continue;
    }
    if (attempt == attempts - 1) {
      std::rethrow_exception(failure);
    }
    pause(pauseAfter(attempt, timing_), timing_, *cancel_);
  }
}

void useTiming(Downloader& downloader, DownloadTiming timing) {
  downloader.timing_ = std::move(timing);
}

}  // namespace InstallerCore
