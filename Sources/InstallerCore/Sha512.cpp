#include "InstallerCore/Sha512.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "InstallerCore/StoppableThread.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

[[noreturn]] void throwDigestError() {
  // Only an exhausted or broken OpenSSL gets here; there is no errno to report.
  throw std::runtime_error("SHA-512 computation failed");
}

// The read size, chosen by measurement (a 1 GiB file in the page cache, one thread): reads of
// 32 or 64 KiB stay in the processor's cache between the copy out of the page cache and the
// digest and ran 5-7 % faster than openssl dgst -sha512; from 128 KiB on, the same work took 20 %
// longer than at 64 KiB, and mapping the file gained nothing over 64 KiB reads.
constexpr std::size_t readSize = 64 * 1024;

// Large files are read by a thread of their own while this one hashes, so that the copy out of
// the page cache never holds up the digest: measured on a 1 GiB file in the page cache, the
// digest alone takes 10-15 % less time than reading and hashing in turn, and the thread gets
// most of that back. The pieces are larger than for reading in turn, since each one now crosses
// between two cores; eight of them let the reader wake only when half of them are free.
constexpr std::int64_t readAheadThreshold = 4 << 20;
constexpr std::size_t readAheadPiece = 128 * 1024;
constexpr std::size_t readAheadPieces = 8;

// Platform::readAt, its failure given as the errno it carries instead of thrown, so that the
// reading thread can hand it over.
std::size_t readAt(int fd, void* buffer, std::size_t length, std::int64_t offset, int& error) {
  try {
    return Platform::readAt(fd, buffer, length, offset, {});
  } catch (const std::system_error& failure) {
    error = failure.code().value();
    return 0;
  }
}

// The pieces of the range in order, read ahead on a thread of its own into a ring of buffers.
class ReadAhead {
 public:
  ReadAhead(int fd, std::int64_t offset, std::int64_t length)
      : fd_(fd), offset_(offset), length_(length), pieces_(readAheadPieces) {
    for (auto& piece : pieces_) {
      piece.bytes = std::make_unique_for_overwrite<unsigned char[]>(readAheadPiece);
    }
    reader_ = StoppableThread([this](StopToken stop) { read(stop); });
  }
  // A hasher that gives up early (its digest failed) leaves the reader waiting for room.
  ~ReadAhead() { reader_.requestStop(mutex_, changed_); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece, after giving back the one before; empty at the end of the range or the
  // file. Throws the read's errno as the file's error.
  std::span<const unsigned char> next(const std::filesystem::path& file) {
    std::unique_lock lock(mutex_);
    if (holding_) {
      holding_ = false;
      head_ = (head_ + 1) % pieces_.size();
      --filled_;
      if (readerWaiting_ && filled_ <= pieces_.size() / 2) {
        changed_.notify_all();
      }
    }
    changed_.wait(lock, [this] { return filled_ > 0 || finished_; });
    if (filled_ == 0) {
      if (error_ != 0) {
        Platform::throwFileError("Cannot read file for hashing", file, error_);
      }
      return {};
    }
    holding_ = true;
    const Piece& piece = pieces_[head_];
    return {piece.bytes.get(), piece.size};
  }

 private:
  struct Piece {
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t size = 0;
  };

  void read(StopToken stop) {
    std::int64_t done = 0;
    std::size_t tail = 0;
    int error = 0;
    while (length_ < 0 || done < length_) {
      {
        std::unique_lock lock(mutex_);
        readerWaiting_ = true;
        changed_.wait(lock,
                      [this, &stop] { return stop.stopRequested() || filled_ < pieces_.size(); });
        readerWaiting_ = false;
        if (stop.stopRequested()) {
          return;
        }
      }
      Piece& piece = pieces_[tail];  // not filled: the hasher does not look at it
      const auto wanted = length_ < 0
                              ? readAheadPiece
                              : static_cast<std::size_t>(std::min<std::int64_t>(
                                    length_ - done, static_cast<std::int64_t>(readAheadPiece)));
      const std::size_t count = readAt(fd_, piece.bytes.get(), wanted, offset_ + done, error);
      if (count == 0) {
        break;
      }
      piece.size = count;
      done += static_cast<std::int64_t>(count);
      tail = (tail + 1) % pieces_.size();
      std::lock_guard guard(mutex_);
      ++filled_;
      changed_.notify_all();
    }
    std::lock_guard guard(mutex_);
    finished_ = true;
    error_ = error;
    changed_.notify_all();
  }

  const int fd_;
  const std::int64_t offset_, length_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> pieces_;
  std::size_t head_ = 0, filled_ = 0;  // filled pieces from head_ on, the first held while hashed
  bool holding_ = false, readerWaiting_ = false, finished_ = false;
  int error_ = 0;
  StoppableThread reader_;  // last: started when everything above exists
};

std::int64_t digestReadingAhead(Sha512& digest, int fd, const std::filesystem::path& file,
                                std::int64_t offset, std::int64_t length) {
  ReadAhead pieces(fd, offset, length);
  std::int64_t done = 0;
  for (auto piece = pieces.next(file); !piece.empty(); piece = pieces.next(file)) {
    digest.update(piece.data(), piece.size());
    done += static_cast<std::int64_t>(piece.size());
  }
  return done;
}

// Looked up once: fetching the implementation for every digest costs more than a small file's
// hashing.
const EVP_MD* sha512() {
  static const EVP_MD* const digest = EVP_sha512();
  return digest;
}

}  // namespace

Sha512::Sha512() : context_(EVP_MD_CTX_new()) {
  if (!context_) {
    throwDigestError();
  }
  reset();
}

void Sha512::reset() {
  if (EVP_DigestInit_ex(context_.get(), sha512(), nullptr) != 1) {
    throwDigestError();
  }
}

void Sha512::update(const void* bytes, std::size_t length) {
  if (length > 0 && EVP_DigestUpdate(context_.get(), bytes, length) != 1) {
    throwDigestError();
  }
}

void Sha512::update(std::string_view bytes) {
  update(bytes.data(), bytes.size());
}

std::string Sha512::hexDigest() const {
  std::unique_ptr<EVP_MD_CTX, ContextFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    throwDigestError();
  }
  return Platform::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::int64_t digestFile(Sha512& digest, int fd, const std::filesystem::path& file,
                        std::int64_t offset, std::int64_t length) {
  std::int64_t available = 0;
  try {
    available = std::max<std::int64_t>(0, Platform::fileStatus(fd, file).size - offset);
  } catch (const std::system_error&) {
    // Unknown: read in turn, which reports the file's own error if there is one.
  }
  if (std::min(length < 0 ? available : length, available) >= readAheadThreshold) {
    return digestReadingAhead(digest, fd, file, offset, length);
  }
  std::vector<unsigned char> buffer(readSize);
  std::int64_t done = 0;
  while (length < 0 || done < length) {
    const auto wanted = length < 0 ? buffer.size()
                                   : static_cast<std::size_t>(std::min<std::int64_t>(
                                         length - done, static_cast<std::int64_t>(readSize)));
    int error = 0;
    const std::size_t count = readAt(fd, buffer.data(), wanted, offset + done, error);
    if (error != 0) {
      Platform::throwFileError("Cannot read file for hashing", file, error);
    }
    if (count == 0) {
      break;
    }
    digest.update(buffer.data(), count);
    done += static_cast<std::int64_t>(count);
  }
  return done;
}

}  // namespace InstallerCore
