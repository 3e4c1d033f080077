#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "InstallerCore/Sha512.hpp"
#include "InstallerCore/StoppableThread.hpp"

namespace InstallerCore {

// The SHA-512 of an open file while it is being written: a thread of its own reads back what the
// writer has put in the file (from the page cache, moments after it was written) and hashes it,
// so that the digest of the whole file is ready soon after its last byte, and the writer never
// waits for the digest. What is hashed is the file's own bytes, read through the descriptor.
class FollowingDigest {
 public:
  // `fd` stays open until finish() has returned or the object is gone. `hashed` is the digest of
  // the file's first `length` bytes, from which the digest goes on.
  FollowingDigest(int fd, std::filesystem::path file, Sha512 hashed = {}, std::int64_t length = 0);
  ~FollowingDigest();
  FollowingDigest(const FollowingDigest&) = delete;
  FollowingDigest& operator=(const FollowingDigest&) = delete;

  // The first `end` bytes of the file are written and may be hashed.
  void extend(std::int64_t end);
  // The file was emptied (or is about to be): the digest starts again from nothing.
  void restart();
  // Waits until every byte up to the last extend() is hashed; the digest, or nothing when the
  // file could not be read back (shorter than announced, or a read error).
  std::optional<std::string> finish();

 private:
  void follow(StopToken stop);

  const int fd_;
  const std::filesystem::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t end_ = 0;                                   // announced by the writer
  std::int64_t hashed_ = 0;                                // in the digest
  std::uint64_t generation_ = 0, followedGeneration_ = 0;  // restarts asked for, and taken
  bool failed_ = false;
  Sha512 digest_;  // the follower's own while it runs; read by finish() once it has caught up
  StoppableThread follower_;  // last: started when everything above exists
};

}  // namespace InstallerCore
