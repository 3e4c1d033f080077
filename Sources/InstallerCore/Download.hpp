#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "InstallerCore/DownloadTiming.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/URL.hpp"

namespace InstallerCore {

// A one-way cancel flag shared by the window, the install attempt and the downloader.
class Cancellation {
 public:
  void cancel();
  bool isCancelled() const;
  // Throws InstallerError("Download paused. Open the installer again to resume.") once
  // cancelled; returns otherwise.
  void check() const;

 private:
  friend class CancellationWatch;

  mutable std::mutex lock_;
  bool cancelled_ = false;
  // Called, under the lock, at the moment of cancel(): what waits for the flag is woken at once.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
  std::uint64_t nextWatcher_ = 0;
};

enum class RangeDecision { append, restart };

// Whether a response continues the `offset` bytes already on disk (append) or replaces them
// (restart). Throws InstallerError for a response that can do neither.
RangeDecision rangeDecision(int status, std::int64_t offset,
                            std::optional<std::string_view> contentRange, std::int64_t total);

// The substitute transport: where to connect instead of the URL's host, and which roots to
// trust instead of the system's. Used by tests and staging builds only.
struct TransportOptions {
  std::vector<std::string> connectTo;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
  std::string caFile;                  // PEM roots that replace the system's trust store
};

using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

// One HTTP GET over HTTPS. File mode (a file is given) streams the body into the file, resuming
// a partial file with Range and If-Range from its validator ("<file>.etag"), and `expected` is
// the whole file's exact size, and refuses a body sent with a content coding ("Download sent with
// a content coding"); memory mode collects the feed: at most `expected` bytes as sent and as
// decoded (a gzip-coded body is decoded), refusing a web page ("Release server answered with a
// web page") by its type or its first bytes. Every redirect is vetted by the configuration's URL
// policy before it is followed. run() blocks the
// calling thread until the exchange ends, and returns as soon as the worker has stopped once
// `cancel` is set (cancel() wakes it at once).
class Transfer {
 public:
  Transfer(std::optional<TransportOptions> protocols, Config config,
           std::optional<std::filesystem::path> file, std::int64_t expected,
           std::shared_ptr<Cancellation> cancel, Progress progress);

  // The body in memory mode, empty in file mode. Throws, in this order of precedence:
  // InstallerError("Download paused. Open the installer again to resume.") once cancelled; the
  // first failure recorded (an InstallerError, Platform::URLError, or a file-system error);
  // InstallerError("Incomplete download") when a file ends short of `expected`.
  std::string run(const Platform::URL& url);

 private:
  friend void useTiming(Transfer& transfer, DownloadTiming timing);
  friend void followWrittenDigest(Transfer& transfer, std::shared_ptr<HashedPrefix> prefix);
  friend std::optional<std::string> writtenFileDigest(const Transfer& transfer);

  std::optional<TransportOptions> protocols_;
  Config config_;
  std::optional<std::filesystem::path> file_;
  std::int64_t expected_;
  std::shared_ptr<Cancellation> cancel_;
  Progress progress_;
  DownloadTiming timing_;
  bool followDigest_ = false;
  std::shared_ptr<HashedPrefix> knownPrefix_;  // taken by the next run()
  std::optional<std::string> writtenDigest_;
};

// Reaches the release server: fetches the feed, and brings an artifact's disk image into a file,
// reusing a finished one, resuming a partial one and accepting the file only when its SHA-512
// matches the artifact's. Both retry transient failures (four attempts, pauses of 1, 2 and 4 s);
// for the image, an attempt that did not stall and took the file at least 256 KiB further than
// it had ever been in this download gives the attempts and the pauses back.
class Downloader {
 public:
  Downloader(Config config, std::shared_ptr<Cancellation> cancel,
             std::optional<TransportOptions> protocols);

  // The feed's bytes (at most 131,072), with the image's retries (four attempts, pauses of 1, 2
  // and 4 s, none after a failure that no retry mends), all within 60 s; throws the failure
  // that ended the last attempt.
  std::string manifest();

  // Returns once `file` holds the artifact with the right digest; throws otherwise. `progress`
  // receives (bytes on disk, artifact size) on the transfer's thread.
  void download(const Artifact& artifact, const std::filesystem::path& file, Progress progress);

 private:
  friend void useTiming(Downloader& downloader, DownloadTiming timing);

  Config config_;
  std::shared_ptr<Cancellation> cancel_;
  std::optional<TransportOptions> protocols_;
  DownloadTiming timing_;
};

}  // namespace InstallerCore
