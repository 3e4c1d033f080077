#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "InstallerCore/StoppableThread.hpp"

namespace InstallerCore {

// How long the bytes must stop coming before the thread starts the write-back of the rest, and
// how much longer before it flushes the file to disk: a download that stalls is then on disk
// before anyone asks, and the final flush (on closing the window, say) has nothing left to do.
struct WriterQuietTimes {
  std::chrono::milliseconds writeBack = std::chrono::milliseconds(50);
  std::chrono::milliseconds flush = std::chrono::milliseconds(500);
};

// Appends to an open file on a thread of its own, so that whoever produces the bytes (the
// network, for a download) never waits for the page cache: write() copies the bytes into one of
// a few fixed buffers and returns, and the thread writes each full buffer with one system call.
// When every buffer is waiting to be written, write() waits for one, so memory stays bounded.
// The thread also starts the write-back to disk of what it wrote, so that a final flush is short.
class BackgroundFileWriter {
 public:
  // Called on the writer's thread after each write, with the file's new end.
  using Written = std::function<void(std::int64_t end)>;

  // `fd` stays open until this object is gone; the bytes go at its current position, `end`.
  BackgroundFileWriter(int fd, std::filesystem::path file, std::int64_t end, Written written,
                       WriterQuietTimes quiet = {});
  // Writes what was taken and not yet written, then stops the thread.
  ~BackgroundFileWriter();
  BackgroundFileWriter(const BackgroundFileWriter&) = delete;
  BackgroundFileWriter& operator=(const BackgroundFileWriter&) = delete;

  // Takes the bytes; throws the first failure of an earlier write or flush (nothing more is
  // written then).
  void write(std::string_view bytes);
  // Returns once every byte taken is in the file; throws the first failure of a write or flush.
  void flush();

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };

  // Both with the lock held: the buffer after the queued ones, and its hand-over to the thread.
  Buffer& filling();
  void queueFilling(std::unique_lock<std::mutex>& lock);
  void writeQueued(StopToken stop);
  // Both on the writer's thread, with the lock held: waits up to `quiet` for a queued buffer,
  // or until asked to stop; and records a failure, which ends the writing.
  bool waitForWork(std::unique_lock<std::mutex>& lock, const StopToken& stop,
                   std::chrono::milliseconds quiet);
  void fail(std::exception_ptr failure);
  // Starts the write-back to disk of what is written and not yet on its way, if more than
  // `atLeast` bytes.
  void startWriteBack(std::int64_t atLeast);

  const int fd_;
  const std::filesystem::path file_;
  const Written written_;
  const WriterQuietTimes quiet_;
  std::int64_t end_;          // the writer thread's own
  std::int64_t writtenBack_;  // the same: up to here, the write-back to disk has been started
  std::int64_t flushed_;      // the same: up to here, the thread has flushed the file

  std::mutex mutex_;
  std::condition_variable changed_;
  // A ring: `queued_` full buffers from `head_` on wait for the thread (the first of them may be
  // being written); the one after them is the caller's to fill, whenever fewer than all wait.
  std::vector<Buffer> buffers_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::exception_ptr failure_;
  StoppableThread writer_;  // last: started when everything above exists
};

}  // namespace InstallerCore
