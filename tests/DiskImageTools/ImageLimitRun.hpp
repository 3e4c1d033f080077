#pragma once

#include <filesystem>

#include "ToolHost.hpp"

namespace TalvoTest {

// The largest address space the disk-image tool gets in these tests: what it may take for any
// image, code and libraries included.
inline constexpr unsigned long long attachAddressSpace = 256ULL << 20;

// Whether this build's tools limit their memory (and these tests their address space): not with a
// sanitizer, whose shadow memory takes terabytes of address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool memoryLimited = false;
#else
inline constexpr bool memoryLimited = true;
#endif

// `hdiutil attach -plist IMAGE` in a child whose address space is limited to
// attachAddressSpace (left unlimited in sanitized builds, whose shadow memory needs terabytes).
ToolResult attachWithinMemoryLimit(const ToolHost& host, const std::filesystem::path& image);

}  // namespace TalvoTest
