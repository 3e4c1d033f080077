#include "InstallerCore/CacheFileSink.hpp"

#include "InstallerCore/TransferFiles.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

// The final flush waits only for what has not been written back yet: starting the write-back of
// each few megabytes as they arrive lets the disk work while the network does.
constexpr std::int64_t writeBackChunk = 8 << 20;

}  // namespace

CacheFileSink::CacheFileSink(std::filesystem::path file, std::int64_t expected)
    : file_(std::move(file)), fd_(openCacheFile(file_)) {
  offset_ = Platform::seekToEnd(fd_.get(), file_);
  if (offset_ > expected) {
    Platform::emptyFile(fd_.get(), file_);
    offset_ = 0;
  }
  // The prefix is hashed first, while the rest is asked for and arrives.
  digest_.emplace(fd_.get(), file_);
  digest_->extend(offset_);
}

std::optional<std::string> CacheFileSink::range() const {
  if (offset_ == 0) {
    return std::nullopt;
  }
  return std::to_string(offset_) + "-";
}

std::optional<std::string> CacheFileSink::storedValidator() const {
  auto validator = readValidator(validatorFile(file_));
  if (!validator || validator->empty()) {
    return std::nullopt;
  }
  return validator;
}

void CacheFileSink::accept(RangeDecision decision, const std::string& etag) {
  if (decision == RangeDecision::restart) {
    offset_ = 0;
    unflushed_ = 0;
    digest_->restart();    // before the bytes go: nothing of the old content is hashed after this
    digestKnown_ = false;  // until the file is empty again
    Platform::emptyFile(fd_.get(), file_);
    digestKnown_ = true;
  }
  writeValidator(validatorFile(file_), etag);
}

void CacheFileSink::write(std::string_view bytes) {
  try {
    Platform::writeAll(fd_.get(), bytes, file_);
  } catch (...) {
    digestKnown_ = false;  // some of the bytes may be in the file
    throw;
  }
  digest_->extend(offset_ + static_cast<std::int64_t>(bytes.size()));
  const auto written = static_cast<std::int64_t>(bytes.size());
  offset_ += written;
  // A failure here is not one: the final flush reports real errors.
  unflushed_ += written;
  if (unflushed_ >= writeBackChunk) {
    Platform::startWriteBack(fd_.get(), offset_ - unflushed_, unflushed_);
    unflushed_ = 0;
  }
}

void CacheFileSink::finish() {
  if (!fd_) {
    return;
  }
  // The flush and the last of the digest run at the same time; the descriptor closes after both.
  Platform::syncFile(fd_.get(), file_);
  auto digest = digest_->finish();
  digest_.reset();
  Platform::closeFile(std::move(fd_), file_);
  finalDigest_ = std::move(digest);
}

std::optional<std::string> CacheFileSink::digest() const {
  return digestKnown_ ? finalDigest_ : std::nullopt;
}

}  // namespace InstallerCore
