#include "InstallerCore/BackgroundFileWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

// Measured on a 1 GiB download over loopback TLS: from 8 buffers of 64 KiB to 2 of 1 MiB the
// time is the same within the noise (what counts is that the writing is off the network's
// thread); 4 of 128 KiB keep the memory at 512 KiB and make one system call of eight of
// libcurl's 16 KiB pieces.
constexpr std::size_t bufferSize = 128 * 1024;
constexpr std::size_t bufferCount = 4;

// The final flush waits only for what has not been written back yet: starting the write-back of
// each few megabytes as they arrive lets the disk work while the network does, and so does
// starting it for the rest whenever the bytes stop coming for a moment (a stalled or cancelled
// download then flushes at once).
constexpr std::int64_t writeBackChunk = 8 << 20;
constexpr auto writeBackAfterQuiet = std::chrono::milliseconds(50);

}  // namespace

BackgroundFileWriter::BackgroundFileWriter(int fd, std::filesystem::path file, std::int64_t end,
                                           Written written)
    : fd_(fd), file_(std::move(file)), written_(std::move(written)), end_(end), writtenBack_(end) {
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
    if (!changed_.wait_for(lock, stop, writeBackAfterQuiet, [this] { return queued_ > 0; })) {
      if (stop.stop_requested()) {
        return;  // asked to stop with nothing left to write
      }
      lock.unlock();
      startWriteBack(0);
      lock.lock();
      changed_.wait(lock, stop, [this] { return queued_ > 0; });
      if (queued_ == 0) {
        return;
      }
    }
    Buffer& buffer = buffers_[head_];
    lock.unlock();
    try {
      Platform::writeAll(fd_, std::string_view(buffer.bytes.get(), buffer.size), file_);
      end_ += static_cast<std::int64_t>(buffer.size);
      startWriteBack(writeBackChunk);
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

void BackgroundFileWriter::startWriteBack(std::int64_t atLeast) {
  // A failure here is not one: the final flush reports real errors.
  if (end_ - writtenBack_ > atLeast) {
    Platform::startWriteBack(fd_, writtenBack_, end_ - writtenBack_);
    writtenBack_ = end_;
  }
}

}  // namespace InstallerCore
