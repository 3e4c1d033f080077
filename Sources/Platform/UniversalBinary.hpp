#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The slices that a universal header at the start of `header` lists, or nothing when the bytes
// do not begin with one (32- or 64-bit entries, either byte order). Throws std::system_error
// (ENOEXEC) when the table is malformed: no or more than 64 entries, cut short, or a slice that
// lies outside a file of `fileSize` bytes or overlaps the table.
std::optional<std::vector<UniversalSlice>> readUniversalHeader(std::string_view header,
                                                               std::uint64_t fileSize);

// The bytes needed to read a header of up to 64 entries of either width.
inline constexpr std::size_t maximumUniversalHeaderSize = 8 + 64 * 32;

// Gives each slice its offset (after the header, each aligned to 2^alignment, in order) and
// returns the header with 32-bit entries. Throws std::invalid_argument for no slices, more than
// 64, or a layout that needs offsets beyond 32 bits.
std::string layOutUniversalFile(std::vector<UniversalSlice>& slices);

// This machine's Mach-O CPU type (64-bit Arm or Intel), or nothing for any other processor.
std::optional<std::uint32_t> hostCPUType();

}  // namespace Platform
