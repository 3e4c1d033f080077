#include "InstallerCore/BackgroundFileWriter.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

// Chosen by measurement on a 1 GiB download over loopback TLS: buffers of 256 KiB cut the
// system calls sixteen-fold against libcurl's 16 KiB pieces, and four of them keep the writer
// busy while the network fills the next, for 1 MiB of memory in all.
constexpr std::size_t bufferSize = 256 * 1024;
constexpr std::size_t bufferCount = 4;

}  // namespace

BackgroundFileWriter::BackgroundFileWriter(int fd, std::filesystem::path file, std::int64_t end,
                                           Written written)
    : fd_(fd), file_(std::move(file)), written_(std::move(written)), end_(end) {
  buffers_.resize(bufferCount);
  for (auto& buffer : buffers_) {
    buffer.bytes = std::make_unique_for_overwrite<char[]>(bufferSize);
  }
  writer_ = std::jthread([this](std::stop_token stop) { writeQueued(stop); });
}

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    // What was taken is written before the thread stops, the last partial buffer included.
    std::unique_lock lock(mutex_);
    if (!failure_ && queued_ < buffers_.size() && filling().size > 0) {
      queueFilling(lock);
    }
  }
  writer_.request_stop();
  changed_.notify_all();
}

BackgroundFileWriter::Buffer& BackgroundFileWriter::filling() {
  return buffers_[(head_ + queued_) % buffers_.size()];
}

void BackgroundFileWriter::write(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    changed_.wait(lock, [this] { return failure_ || queued_ < buffers_.size(); });
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    // The buffer being filled is the caller's alone: the thread takes only queued ones, and
    // taking one moves `head_` on as it shortens the queue, so the index stays the same.
    Buffer& buffer = filling();
    lock.unlock();
    const std::size_t length = std::min(bytes.size(), bufferSize - buffer.size);
    std::memcpy(buffer.bytes.get() + buffer.size, bytes.data(), length);
    buffer.size += length;
    bytes.remove_prefix(length);
    lock.lock();
    if (buffer.size == bufferSize) {
      queueFilling(lock);
    }
  }
}

void BackgroundFileWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return failure_ || queued_ < buffers_.size(); });
  if (!failure_ && filling().size > 0) {
    queueFilling(lock);
  }
  changed_.wait(lock, [this] { return failure_ || queued_ == 0; });
  if (failure_) {
    std::rethrow_exception(failure_);
  }
}

void BackgroundFileWriter::queueFilling(std::unique_lock<std::mutex>&) {
  ++queued_;
  changed_.notify_all();
}

void BackgroundFileWriter::writeQueued(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [this] { return queued_ > 0; });
    if (queued_ == 0) {
      return;  // asked to stop with nothing left to write
    }
    Buffer& buffer = buffers_[head_];
    lock.unlock();
    try {
      Platform::writeAll(fd_, std::string_view(buffer.bytes.get(), buffer.size), file_);
      end_ += static_cast<std::int64_t>(buffer.size);
      written_(end_);
    } catch (...) {
      lock.lock();
      failure_ = std::current_exception();
      queued_ = 0;
      changed_.notify_all();
      return;
    }
    buffer.size = 0;
    lock.lock();
    head_ = (head_ + 1) % buffers_.size();
    --queued_;
    changed_.notify_all();
  }
}

}  // namespace InstallerCore
