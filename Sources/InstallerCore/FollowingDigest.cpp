#include "InstallerCore/FollowingDigest.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

// As hashFile's reads: a size that stays in the processor's cache between copy and digest.
constexpr std::int64_t readSize = 64 * 1024;

}  // namespace

FollowingDigest::FollowingDigest(int fd, std::filesystem::path file, Sha512 hashed,
                                 std::int64_t length)
    : fd_(fd),
      file_(std::move(file)),
      end_(length),
      hashed_(length),
      digest_(std::move(hashed)),
      follower_([this](StopToken stop) { follow(stop); }) {}

FollowingDigest::~FollowingDigest() {
  follower_.requestStop(mutex_, changed_);
}

void FollowingDigest::extend(std::int64_t end) {
  {
    std::lock_guard guard(mutex_);
    end_ = end;
  }
  changed_.notify_all();
}

void FollowingDigest::restart() {
  {
    std::lock_guard guard(mutex_);
    ++generation_;
    end_ = 0;
  }
  changed_.notify_all();
}

std::optional<std::string> FollowingDigest::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(
      lock, [this] { return followedGeneration_ == generation_ && (failed_ || hashed_ == end_); });
  if (failed_) {
    return std::nullopt;
  }
  // The follower does not touch the digest while it has nothing to hash and this lock is held.
  return digest_.hexDigest();
}

void FollowingDigest::follow(StopToken stop) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(readSize));
  std::unique_lock lock(mutex_);
  while (!stop.stopRequested()) {
    changed_.wait(lock, [this, &stop] {
      return stop.stopRequested() || followedGeneration_ != generation_ ||
             (!failed_ && hashed_ < end_);
    });
    if (stop.stopRequested()) {
      return;
    }
    if (followedGeneration_ != generation_) {
      followedGeneration_ = generation_;
      digest_.reset();
      hashed_ = 0;
      failed_ = false;
      changed_.notify_all();
      continue;
    }
    const std::uint64_t generation = generation_;
    const std::int64_t from = hashed_;
    const auto length = static_cast<std::size_t>(std::min(end_ - hashed_, readSize));
    lock.unlock();
    std::size_t count = 0;
    bool unreadable = false;
    try {
      count = Platform::readAt(fd_, buffer.data(), length, from, file_);
    } catch (const std::exception&) {
      unreadable = true;
    }
    lock.lock();
    if (generation != generation_) {
      continue;  // emptied meanwhile: what was read belongs to the old content
    }
    if (unreadable || count == 0) {
      failed_ = true;  // shorter than the writer said, or unreadable: the file must be hashed
      changed_.notify_all();
      continue;
    }
    lock.unlock();
    digest_.update(buffer.data(), count);
    lock.lock();
    hashed_ += static_cast<std::int64_t>(count);
    changed_.notify_all();
  }
}

}  // namespace InstallerCore
