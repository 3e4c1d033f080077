#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The internal side of Transfer and Downloader, kept apart from their pinned interface: the waits
// (the pinned constructors always use the defaults; tests shorten them, or take the pauses over,
// through useTiming(), which nothing in the installer calls), and the digest of what a transfer
// wrote, which the downloader asks for.
namespace InstallerCore {

class Cancellation;
class Transfer;
class Downloader;
struct HashedPrefix;

struct DownloadTiming {
  // The longest silence between packets; libcurl's own low-speed limit averages over seconds
  // and fires late, so the transfer measures the idle time itself.
  std::chrono::milliseconds idleLimit = std::chrono::seconds(30);
  // An exchange that receives fewer than `stallBytes` in any `stallWindow` has stalled, as a
  // silent one has: a server that trickles a byte now and then never reaches the idle limit.
  std::chrono::milliseconds stallWindow = std::chrono::seconds(60);
  std::int64_t stallBytes = 16 * 1024;
  // The longest a connection may take to open, and the longest a whole exchange may take.
  std::chrono::seconds connectLimit = std::chrono::seconds(30);
  std::chrono::milliseconds totalLimit = std::chrono::seconds(604'800);
  // The first pause between two attempts of a download; each further pause doubles it.
  std::chrono::milliseconds retryPauseUnit = std::chrono::seconds(1);
  // Waits out one pause; throws the cancellation error as soon as `cancel` is set. Empty: the
  // downloader's own wait, which looks at the flag every 0.1 s.
  std::function<void(std::chrono::milliseconds pause, const Cancellation& cancel)> pause;
  // The longest the feed may take, its retries and the pauses between them included: the idle
  // limit alone never ends a feed that trickles in byte by byte.
  std::chrono::milliseconds feedLimit = std::chrono::seconds(60);
  // The clock that limit is measured by. Empty: the steady clock (tests that take the pauses
  // over move a clock of their own on by each pause).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

void useTiming(Transfer& transfer, DownloadTiming timing);
void useTiming(Downloader& downloader, DownloadTiming timing);

// Asks the transfer to hash, in file mode, what it writes while the body arrives (on a thread of
// its own, which reads back the bytes written); without it, the transfer only writes the file.
// A `prefix` already hashed is taken up by the next run() when the file it opens is exactly that
// long, instead of being read again; it must be of that file, unchanged since.
void followWrittenDigest(Transfer& transfer, std::shared_ptr<HashedPrefix> prefix = nullptr);

// After a successful run() in file mode, when followWrittenDigest() asked for it: the SHA-512 of
// exactly the bytes the transfer left in the file (the prefix that was there, hashed first, and
// every byte written since), computed while the body arrived; nothing when it is not known, and the
// file must then be hashed.
std::optional<std::string> writtenFileDigest(const Transfer& transfer);

}  // namespace InstallerCore
