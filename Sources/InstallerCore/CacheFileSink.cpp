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
  // The prefix first, so that the digest is of the whole file once the rest has arrived.
  digestKnown_ = digestFile(digest_, fd_.get(), file_, 0, offset_) == offset_;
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
    digest_.reset();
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
  digest_.update(bytes);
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
  Platform::FileDescriptor fd = std::move(fd_);
  Platform::syncFile(fd.get(), file_);
  Platform::closeFile(std::move(fd), file_);
  finished_ = true;
}

std::optional<std::string> CacheFileSink::digest() const {
  if (!finished_ || !digestKnown_) {
    return std::nullopt;
  }
  return digest_.hexDigest();
}

}  // namespace InstallerCore
