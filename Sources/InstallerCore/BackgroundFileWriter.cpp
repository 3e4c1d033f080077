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
// starting it for the rest whenever the bytes stop coming for a moment (see WriterQuietTimes).
constexpr std::int64_t writeBackChunk = 8 << 20;

}  // namespace

BackgroundFileWriter::BackgroundFileWriter(int fd, std::filesystem::path file, std::int64_t end,
                                           Written written, WriterQuietTimes quiet)
    : fd_(fd),
      file_(std::move(file)),
      written_(std::move(written)),
      quiet_(quiet),
      end_(end),
      writtenBack_(end),
      flushed_(end) {
  buffers_.resize(bufferCount);
  for (auto& buffer : buffers_) {
    buffer.bytes = std::make_unique_for_overwrite<char[]>(bufferSize);
  }
  writer_ = StoppableThread([this](StopToken stop) { writeQueued(stop); });
}

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    // What was taken is written before the thread stops, the last partial buffer included.
    std::unique_lock lock(mutex_);
    if (!failure_ && queued_ < buffers_.size() && filling().size > 0) {
      queueFilling(lock);
    }
  }
  writer_.requestStop(mutex_, changed_);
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

void BackgroundFileWriter::writeQueued(StopToken stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!waitForWork(lock, stop, quiet_.writeBack)) {
      lock.unlock();
      startWriteBack(0);
      lock.lock();
      if (!waitForWork(lock, stop, quiet_.flush) && end_ > flushed_) {
        lock.unlock();
        try {
          // Flushed here, a failure must still reach the caller: the kernel reports a write-back
          // error to one flush of the descriptor only, and the final flush would not see it.
          Platform::syncFile(fd_, file_);
        } catch (...) {
          lock.lock();
          return fail(std::current_exception());
        }
        flushed_ = end_;
        lock.lock();
      }
      changed_.wait(lock, [this, &stop] { return stop.stopRequested() || queued_ > 0; });
    }
    if (queued_ == 0) {
      return;  // asked to stop with nothing left to write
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
      return fail(std::current_exception());
    }
    buffer.size = 0;
    lock.lock();
    head_ = (head_ + 1) % buffers_.size();
    --queued_;
    changed_.notify_all();
  }
}

bool BackgroundFileWriter::waitForWork(std::unique_lock<std::mutex>& lock, const StopToken& stop,
                                       std::chrono::milliseconds quiet) {
  return changed_.wait_for(lock, quiet,
                           [this, &stop] { return stop.stopRequested() || queued_ > 0; });
}

void BackgroundFileWriter::fail(std::exception_ptr failure) {
  failure_ = std::move(failure);
  queued_ = 0;
  changed_.notify_all();
}

void BackgroundFileWriter::startWriteBack(std::int64_t atLeast) {
  // A failure here is not one: the final flush reports real errors.
  if (end_ - writtenBack_ > atLeast) {
    Platform::startWriteBack(fd_, writtenBack_, end_ - writtenBack_);
    writtenBack_ = end_;
  }
}

}  // namespace InstallerCore
