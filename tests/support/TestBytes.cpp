/*
 * Supplies byte-level helpers for tests: gzip compression, repeatable pseudo-random data and
 * SHA-512 digests in hexadecimal. Each function works on its arguments alone and shares no state
 * with the others.
 */
#include "support/TestBytes.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

namespace TalvoTest {

std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives an upper limit for the compressed size, so one deflate call with Z_FINISH
  // can complete; the surplus is trimmed afterwards.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after deflateEnd so that the stream is freed on failure too.
  if (result != Z_STREAM_END) {
    throw std::runtime_error("deflate failed");
  }
  return out;
}

std::string randomBytes(std::size_t size, std::uint32_t seed) {
  // The standard fixes this generator's output for a given seed, so the bytes are the same with
  // every standard library.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) {
    byte = static_cast<char>(generator() & 0xff);
  }
  return bytes;
}

std::string sha512Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    hex.push_back(hexDigits[digest[i] >> 4]);
    hex.push_back(hexDigits[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace TalvoTest
