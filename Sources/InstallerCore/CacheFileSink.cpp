#include "InstallerCore/CacheFileSink.hpp"

#include "InstallerCore/TransferFiles.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {

CacheFileSink::CacheFileSink(std::filesystem::path file, std::int64_t expected, bool followDigest,
                             std::shared_ptr<HashedPrefix> knownPrefix)
    : file_(std::move(file)), fd_(openCacheFile(file_)) {
  offset_ = Platform::seekToEnd(fd_.get(), file_);
  if (offset_ > expected) {
    Platform::emptyFile(fd_.get(), file_);
    offset_ = 0;
  }
  if (followDigest && knownPrefix && knownPrefix->length == offset_ && offset_ > 0) {
    digest_.emplace(fd_.get(), file_, std::move(knownPrefix->digest), offset_);
  } else if (followDigest) {
    // The prefix is hashed first, while the rest is asked for and arrives.
    digest_.emplace(fd_.get(), file_);
    digest_->extend(offset_);
  }
  startWriter();
}

void CacheFileSink::startWriter() {
  writer_.emplace(fd_.get(), file_, offset_, [this](std::int64_t end) {
    if (digest_) {
      digest_->extend(end);
    }
  });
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
    // Nothing of this exchange's body is written before its response is accepted; the writer
    // is started again all the same, so that no byte taken before can land after the restart.
    flushWriter();
    writer_.reset();
    offset_ = 0;
    if (digest_) {
      digest_->restart();  // before the bytes go: nothing of the old content is hashed after this
    }
    digestKnown_ = false;  // until the file is empty again
    Platform::emptyFile(fd_.get(), file_);
    digestKnown_ = true;
    startWriter();
  }
  writeValidator(validatorFile(file_), etag);
}

void CacheFileSink::write(std::string_view bytes) {
  try {
    writer_->write(bytes);
  } catch (...) {
    digestKnown_ = false;  // some of the bytes may be in the file
    throw;
  }
  offset_ += static_cast<std::int64_t>(bytes.size());
}

void CacheFileSink::flushWriter() {
  try {
    writer_->flush();
  } catch (...) {
    digestKnown_ = false;
    throw;
  }
}

void CacheFileSink::finish(Ending ending) {
  if (!fd_) {
    return;
  }
  std::optional<std::string> digest;
  try {
    flushWriter();
    writer_.reset();  // nothing more is written, nor announced to the digest
    if (ending != Ending::succeeded) {
      digest_.reset();
      digestKnown_ = false;
    }
    // The flush to disk and the last of the digest run at the same time.
    if (ending == Ending::cancelled) {
      Platform::startWriteBack(fd_.get(), 0, offset_);
    } else {
      Platform::syncFile(fd_.get(), file_);
    }
    if (digest_) {
      digest = digest_->finish();
    }
  } catch (...) {
    stopThreads();
    fd_.reset();
    throw;
  }
  stopThreads();
  Platform::closeFile(std::move(fd_), file_);
  finalDigest_ = std::move(digest);
}

void CacheFileSink::stopThreads() {
  // The writer first: it tells the digest what it has written.
  writer_.reset();
  digest_.reset();
}

std::optional<std::string> CacheFileSink::digest() const {
  return digestKnown_ ? finalDigest_ : std::nullopt;
}

}  // namespace InstallerCore
