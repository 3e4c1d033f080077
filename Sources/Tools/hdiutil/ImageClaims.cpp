#include "ImageClaims.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "DiskImage.hpp"

namespace DiskImage {
namespace {

constexpr std::uint64_t blockSize = 2048;
constexpr off_t primaryVolumeDescriptor = 16 * blockSize;

std::uint64_t littleEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

[[noreturn]] void damaged(const std::string& problem) {
  throw Failure("the image is damaged: " + problem);
}

// One continuation entry: the area it names holds the record's further entries.
struct Continuation {
  std::uint64_t block;
  std::uint64_t offset;
  std::uint64_t length;
};

constexpr unsigned char continuationSignature[] = {'C', 'E', 28, 1};

bool isContinuation(const unsigned char* entry) {
  return std::memcmp(entry, continuationSignature, sizeof continuationSignature) == 0;
}

Continuation continuationAt(const unsigned char* entry) {
  return {littleEndian(entry + 4, 4), littleEndian(entry + 12, 4), littleEndian(entry + 20, 4)};
}

// Walks the System Use entries from `entry` to `end` as the reader does (each one two capital
// letters, a length of at least four that stays inside, a version; "ST" ends the walk) and gives
// the continuation entries it meets.
std::vector<const unsigned char*> continuationsFrom(const unsigned char* entry,
                                                    const unsigned char* end) {
  std::vector<const unsigned char*> found;
  while (end - entry >= 4 && entry[0] >= 'A' && entry[0] <= 'Z' && entry[1] >= 'A' &&
         entry[1] <= 'Z' && entry[2] >= 4 && entry[2] <= end - entry) {
    if (isContinuation(entry)) {
      found.push_back(entry);
    } else if (entry[0] == 'S' && entry[1] == 'T' && entry[2] == 4 && entry[3] == 1) {
      break;
    }
    entry += entry[2];
  }
  return found;
}

// The image's blocks, read one at a time; the last one read is kept.
class Blocks {
 public:
  Blocks(int fd, std::uint64_t imageSize) : fd_(fd), count_(imageSize / blockSize) {}

  std::uint64_t count() const { return count_; }

  // Block `index`, or nullptr when the image holds no whole block there.
  const unsigned char* at(std::uint64_t index) {
    if (index >= count_) {
      return nullptr;
    }
    if (index != cached_) {
      const auto read =
          ::pread(fd_, block_.data(), blockSize, static_cast<off_t>(index * blockSize));
      if (read != static_cast<ssize_t>(blockSize)) {
        throw Failure(std::string("cannot read the image: ") +
                      (read < 0 ? std::strerror(errno) : "it ended early"));
      }
      cached_ = index;
    }
    return block_.data();
  }

 private:
  int fd_;
  std::uint64_t count_;
  std::uint64_t cached_ = UINT64_MAX;
  std::array<unsigned char, blockSize> block_{};
};

// The reader reads an area once for each entry that names it, in the order of the image's
// blocks, and refuses one in a block before the one it is reading. Writers chain areas only
// forward, and only for records whose entries fill more than one area (libisofs, which writes
// the images `create` makes, never chains); a longer chain costs the reader its length again
// for every record that leads into it.
constexpr int longestChain = 16;

// Follows the chain of areas from the continuation entry `entry`, which lies in block
// `entryBlock`, as far as the reader would.
void followChain(Blocks& blocks, std::uint64_t entryBlock, const unsigned char* entry) {
  Continuation next = continuationAt(entry);
  for (int step = 0;; ++step) {
    if (next.block <= entryBlock || next.offset + next.length > blockSize) {
      return;  // the reader refuses it, or it was judged in its own block
    }
    if (step == longestChain) {
      damaged("its Rock Ridge continuations form a chain of more than " +
              std::to_string(longestChain) + " areas");
    }
    const unsigned char* block = blocks.at(next.block);
    if (!block) {
      return;  // beyond the image's end, where the reader fails
    }
    const auto found = continuationsFrom(block + next.offset, block + next.offset + next.length);
    if (found.empty()) {
      return;
    }
    if (found.size() > 1) {
      damaged("a Rock Ridge area names two continuations");
    }
    entryBlock = next.block;
    next = continuationAt(found.front());
  }
}

}  // namespace

std::string volumeName(int imageFD) {
  char descriptor[72];
  if (::pread(imageFD, descriptor, sizeof descriptor, primaryVolumeDescriptor) !=
          sizeof descriptor ||
      descriptor[0] != 1 || std::memcmp(descriptor + 1, "CD001", 5) != 0) {
    throw Failure("image not recognized");
  }
  return std::string(descriptor + 40, 32);
}

// The reader allocates as much as a root directory record claims (up to 4 GiB from a few bytes)
// and bounds every other directory only by the volume size that the primary descriptor claims.
// A root directory beyond the image's end, or a volume more than a little larger than the image
// (writers count padding at the end that they leave out of the file: libisofs claims 48 KiB more
// than it writes), means a damaged image. Every ISO 9660 writer uses 2048-byte blocks, and the
// other checks count in them.
void checkVolumeDescriptors(int imageFD, std::uint64_t imageSize) {
  constexpr std::uint64_t unwrittenPadding = 1 << 20;
  // The set ends with a terminator; no image of ours has more than a few descriptors.
  for (int index = 0; index < 64; ++index) {
    unsigned char descriptor[blockSize];
    if (::pread(imageFD, descriptor, sizeof descriptor,
                primaryVolumeDescriptor + static_cast<off_t>(index * blockSize)) !=
            static_cast<ssize_t>(sizeof descriptor) ||
        std::memcmp(descriptor + 1, "CD001", 5) != 0 || descriptor[0] == 255) {
      return;
    }
    if (descriptor[0] != 1 && descriptor[0] != 2) {
      continue;  // a boot record or a partition: the reader reads nothing it claims
    }
    if (littleEndian(descriptor + 128, 2) != blockSize) {
      damaged("its volume descriptor claims blocks of other than 2048 bytes");
    }
    const std::uint64_t volume = littleEndian(descriptor + 80, 4) * blockSize;
    const unsigned char* root = descriptor + 156;
    const std::uint64_t rootEnd =
        littleEndian(root + 2, 4) * blockSize + littleEndian(root + 10, 4);
    if (volume > imageSize + unwrittenPadding || rootEnd > imageSize) {
      damaged("its volume descriptor claims more than the image holds");
    }
  }
}

// The reader goes round for ever when an area names a continuation in the block it is reading
// (it reads that block's areas until none is left to read), and its work doubles with each area
// that names two continuations. Wherever the reader meets a continuation entry (in a directory
// record or in an area, at whatever offset a damaged record puts it) it lies whole within one
// block, so every entry it could meet is found by looking at every offset of every block.
void checkContinuations(int imageFD, std::uint64_t imageSize) {
  // Reads that fit the processor's cache: the copy out of the page cache then costs little.
  constexpr std::uint64_t blocksPerRead = 32;
  std::vector<unsigned char> scanned(blocksPerRead * blockSize);
  Blocks chains(imageFD, imageSize);
  for (std::uint64_t first = 0; first < chains.count(); first += blocksPerRead) {
    const std::uint64_t count = std::min(blocksPerRead, chains.count() - first);
    const auto bytes = static_cast<ssize_t>(count * blockSize);
    if (::pread(imageFD, scanned.data(), static_cast<std::size_t>(bytes),
                static_cast<off_t>(first * blockSize)) != bytes) {
      throw Failure(std::string("cannot read the image: ") + std::strerror(errno));
    }
    for (std::uint64_t index = first; index < first + count; ++index) {
      const unsigned char* block = scanned.data() + (index - first) * blockSize;
      const unsigned char* end = block + blockSize;
      // An entry lies whole within its block.
      for (const unsigned char* entry = block;
           (entry = static_cast<const unsigned char*>(
                std::memchr(entry, 'C', static_cast<std::size_t>(end - entry) - 27)));
           ++entry) {
        if (!isContinuation(entry)) {
          continue;
        }
        if (continuationAt(entry).block == index) {
          damaged("a Rock Ridge continuation names the block it lies in");
        }
        if (continuationsFrom(entry, end).size() > 1) {
          damaged("a Rock Ridge area names two continuations");
        }
        followChain(chains, index, entry);
      }
    }
  }
}

}  // namespace DiskImage
