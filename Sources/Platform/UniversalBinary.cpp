#include "Platform/UniversalBinary.hpp"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "Platform/ProcessInfo.hpp"

namespace Platform {
namespace {

// Folds bytes in from the most significant down, walking backwards when `little`: 01 02 gives
// 0x0102, or 0x0201 when little. Callers must first check that the range lies within `bytes`.
std::uint64_t readNumber(std::string_view bytes, std::size_t offset, std::size_t width,
                         bool little) {
  std::uint64_t value = 0;
  for (std::size_t index = 0; index < width; ++index) {
    auto byte = static_cast<unsigned char>(bytes[offset + (little ? width - 1 - index : index)]);
    value = value << 8 | byte;
  }
  return value;
}

void appendBigEndian(std::string& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

[[noreturn]] void malformed(UniversalHeaderProblem problem, const char* what) {
  throw UniversalHeaderError(problem, what);
}

}  // namespace

UniversalHeaderError::UniversalHeaderError(UniversalHeaderProblem problem, const char* what)
    : std::system_error(ENOEXEC, std::generic_category(), what), problem_(problem) {}

std::optional<std::vector<UniversalSlice>> readUniversalHeader(
    std::string_view header, std::optional<std::uint64_t> fileSize) {
  if (header.size() < 4) {
    return std::nullopt;
  }
  const auto magic = static_cast<std::uint32_t>(readNumber(header, 0, 4, false));
  bool little = false, wide = false;
  switch (magic) {
    case 0xCAFEBABE:
      break;
    case 0xBEBAFECA:
      little = true;
      break;
    case 0xCAFEBABF:
      wide = true;
      break;
    case 0xBFBAFECA:
      little = wide = true;
      break;
    default:
      return std::nullopt;
  }
  if (header.size() < 8) {
    malformed(UniversalHeaderProblem::cutShort, "Malformed universal header: no slice count");
  }
  const auto count = readNumber(header, 4, 4, little);
  if (count < 1 || count > 64) {
    malformed(UniversalHeaderProblem::sliceCount, "Malformed universal header: bad slice count");
  }
  const std::size_t entrySize = wide ? 32 : 20;
  const std::uint64_t tableEnd = 8 + count * entrySize;
  if (header.size() < tableEnd) {
    malformed(UniversalHeaderProblem::cutShort,
              "Malformed universal header: slice table cut short");
  }
  std::vector<UniversalSlice> slices;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t start = 8 + index * entrySize;
    UniversalSlice slice;
    slice.cpuType = static_cast<std::uint32_t>(readNumber(header, start, 4, little));
    slice.cpuSubtype = static_cast<std::uint32_t>(readNumber(header, start + 4, 4, little));
    if (wide) {
      slice.offset = readNumber(header, start + 8, 8, little);
      slice.size = readNumber(header, start + 16, 8, little);
      slice.alignment = static_cast<std::uint32_t>(readNumber(header, start + 24, 4, little));
    } else {
      slice.offset = readNumber(header, start + 8, 4, little);
      slice.size = readNumber(header, start + 12, 4, little);
      slice.alignment = static_cast<std::uint32_t>(readNumber(header, start + 16, 4, little));
    }
    if (fileSize && (slice.offset < tableEnd || slice.offset > *fileSize ||
                     slice.size > *fileSize - slice.offset)) {
      malformed(UniversalHeaderProblem::sliceOutsideFile,
                "Malformed universal header: a slice lies outside the file");
    }
    slices.push_back(slice);
  }
  return slices;
}

// Callers fill in size and alignment beforehand. If a later slice is refused, earlier ones already
// carry their new offsets.
std::string layOutUniversalFile(std::vector<UniversalSlice>& slices) {
  if (slices.empty() || slices.size() > 64) {
    throw std::invalid_argument("A universal file holds 1 to 64 slices");
  }
  std::uint64_t position = 8 + 20 * slices.size();
  for (auto& slice : slices) {
    if (slice.alignment > 20) {
      throw std::invalid_argument("Slice alignment too large");
    }
    const std::uint64_t alignment = std::uint64_t{1} << slice.alignment;
    // Rounds up to the next multiple: two slices end the table at 48, so an alignment of 12 puts
    // the first at 4096.
    slice.offset = (position + alignment - 1) / alignment * alignment;
    position = slice.offset + slice.size;
    if (position > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("The slices are too large for a universal file");
    }
  }
  std::string header;
  appendBigEndian(header, 0xCAFEBABE);
  appendBigEndian(header, static_cast<std::uint32_t>(slices.size()));
  for (const auto& slice : slices) {
    appendBigEndian(header, slice.cpuType);
    appendBigEndian(header, slice.cpuSubtype);
    appendBigEndian(header, static_cast<std::uint32_t>(slice.offset));
    appendBigEndian(header, static_cast<std::uint32_t>(slice.size));
    appendBigEndian(header, slice.alignment);
  }
  return header;
}

// An unknown processor and a failed name lookup both give nothing, which the launcher reports as
// ENOEXEC for a universal file.
std::optional<std::uint32_t> hostCPUType() {
  try {
    auto machine = machineName();
    if (machine == "aarch64" || machine == "arm64") {
      return cpuTypeARM64;
    }
    if (machine == "x86_64" || machine == "amd64") {
      return cpuTypeX86_64;
    }
  } catch (const std::system_error&) {
    // No machine name: no slice can be chosen.
  }
  return std::nullopt;
}

}  // namespace Platform
