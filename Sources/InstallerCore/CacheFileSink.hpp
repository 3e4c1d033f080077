#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "InstallerCore/BackgroundFileWriter.hpp"
#include "InstallerCore/Download.hpp"
#include "InstallerCore/FollowingDigest.hpp"
#include "InstallerCore/HashedPrefix.hpp"
#include "Platform/FileDescriptor.hpp"

// The file end of a transfer in file mode: the image file in the private cache, how much of it
// is on disk, and its validator (the entity tag of the response it came from).
namespace InstallerCore {

class CacheFileSink {
 public:
  // Opens the image file (created 0600 when missing, never through a link; see openCacheFile).
  // A file longer than the whole image cannot be a prefix of it and is emptied. With
  // `followDigest`, what is in the file is hashed while it is written (see digest()), taking up
  // `knownPrefix` when the file is exactly as long as that.
  CacheFileSink(std::filesystem::path file, std::int64_t expected, bool followDigest,
                std::shared_ptr<HashedPrefix> knownPrefix = nullptr);

  // The bytes on disk, those already there before included.
  std::int64_t offset() const noexcept { return offset_; }
  // The Range value ("N-") asking for the rest, or nothing when the file is empty.
  std::optional<std::string> range() const;
  // The stored entity tag to send as If-Range with the range, when there is a usable one.
  std::optional<std::string> storedValidator() const;

  // Takes a response: a restart empties the file (it never mixes two versions of the image),
  // and the response's entity tag replaces the validator (empty when it had none).
  void accept(RangeDecision decision, const std::string& etag);
  // Appends the bytes (written on a thread of their own; a failure to write them is thrown by a
  // later write() or by finish()); every few megabytes, their write-back to disk is started.
  void write(std::string_view bytes);
  // How the exchange that wrote the file ended.
  enum class Ending { succeeded, failed, cancelled };
  // Writes out what was taken and closes the file; the file is closed also when this throws.
  // Nothing happens once it is closed. A success or failure flushes the file to disk first. A
  // cancellation only starts the write-back of what is not on its way to disk yet: whoever
  // cancelled is waiting for the exchange to end (the window to close), and a fast network can
  // leave more in the page cache than the disk writes in a moment; a file torn by a power cut
  // just then is found out by its digest. Unless it succeeded, the digest is dropped at once
  // rather than waited for: it could lag far behind a fast network, and nothing uses it.
  void finish(Ending ending);
  // Once finished: the SHA-512 of the bytes in the file, the prefix found on disk and every byte
  // written since a restart, read back and hashed on a thread of its own while the body arrived.
  // Nothing when the digest was not followed, a write or the flush failed, or the prefix could not
  // be read whole: the file must then be hashed.
  std::optional<std::string> digest() const;

 private:
  void startWriter();
  void flushWriter();
  void stopThreads();

  std::filesystem::path file_;
  Platform::FileDescriptor fd_;
  std::int64_t offset_ = 0;
  bool digestKnown_ = true;
  std::optional<std::string> finalDigest_;
  // After fd_, which they use: destroyed (their threads joined) before the descriptor is closed;
  // the writer before the digest, which it tells what is written.
  std::optional<FollowingDigest> digest_;
  std::optional<BackgroundFileWriter> writer_;
};

}  // namespace InstallerCore
