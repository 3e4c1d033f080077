#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TalvoTest {

// gzip encoding of `bytes` (for faults and fixtures).
std::string gzipped(const std::string& bytes);

// `size` deterministic pseudo-random bytes (the same for the same seed).
std::string randomBytes(std::size_t size, std::uint32_t seed = 1);

// SHA-512 of `bytes` as 128 lower-case hexadecimal digits, computed independently of the core.
std::string sha512Hex(const std::string& bytes);

}  // namespace TalvoTest
