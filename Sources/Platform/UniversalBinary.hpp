#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Platform {

// Universal ("fat") Mach-O files: a big-endian table of slices, each a whole executable for one
// processor, followed by the slices at aligned offsets.
inline constexpr std::uint32_t cpuTypeARM64 = 0x0100000C;
inline constexpr std::uint32_t cpuTypeX86_64 = 0x01000007;
inline constexpr std::uint32_t cpuSubtypeARM64All = 0;
inline constexpr std::uint32_t cpuSubtypeX86_64All = 3;

struct UniversalSlice {
  std::uint32_t cpuType = 0, cpuSubtype = 0;
  std::uint64_t offset = 0, size = 0;
  std::uint32_t alignment = 0;  // log2 of the slice's alignment in the file
};

// What is wrong with a universal header that is refused.
enum class UniversalHeaderProblem {
  cutShort,          // the bytes end inside the count or the slice table
  sliceCount,        // no slices, or more than 64
  sliceOutsideFile,  // a slice that lies outside the file or overlaps the table
};

// A refused universal header: std::system_error carrying ENOEXEC, and what is wrong.
class UniversalHeaderError : public std::system_error {
 public:
  UniversalHeaderError(UniversalHeaderProblem problem, const char* what);
  UniversalHeaderProblem problem() const noexcept { return problem_; }

 private:
  UniversalHeaderProblem problem_;
};

// The slices that a universal header at the start of `header` lists, or nothing when the bytes
// do not begin with one (32- or 64-bit entries, either byte order; fewer than four bytes begin
// with nothing). The one reader of such headers, for the installer's check of the architectures
// and the stand-ins' launch alike. Throws UniversalHeaderError when the table is malformed: cut
// short, no or more than 64 entries, or, when the file's size is given, a slice that lies outside
// a file of `fileSize` bytes or overlaps the table (without it, only the table is read).
std::optional<std::vector<UniversalSlice>> readUniversalHeader(
    std::string_view header, std::optional<std::uint64_t> fileSize);

// The bytes needed to read a header of up to 64 entries of either width.
inline constexpr std::size_t maximumUniversalHeaderSize = 8 + 64 * 32;

// Gives each slice its offset (after the header, each aligned to 2^alignment, in order) and
// returns the header with 32-bit entries. Throws std::invalid_argument for no slices, more than
// 64, or a layout that needs offsets beyond 32 bits.
std::string layOutUniversalFile(std::vector<UniversalSlice>& slices);

// This machine's Mach-O CPU type (64-bit Arm or Intel), or nothing for any other processor.
std::optional<std::uint32_t> hostCPUType();

}  // namespace Platform
