/*
 * Produces what is published beside a release image: a SHA-512 read in chunks, a compressed block
 * map written next to the file, and the feed as plain text. It can also read one key back out of a
 * feed. The functions share no state. The block map's returned size, the digest and the file's
 * size are the values a PublishedFile carries into feedText.
 */
#include "ReleaseFeed.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/FileIO.hpp"

namespace ReleaseFeed {
namespace {

// The last block of a file may be shorter: 150,000 bytes give blocks of 65,536, 65,536 and 18,928.
constexpr std::size_t blockSize = 64 * 1024;

// Frees the context on every way out of sha512Base64, throws included.
struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string base64(const unsigned char* bytes, std::size_t length) {
  // Four characters for each started group of three bytes: 64 bytes give 4 * 22 = 88, 32 bytes
  // give 4 * 11 = 44. EVP_EncodeBlock also writes a NUL after the text, which lands on the
  // string's own terminator and is not in the count it returns.
  std::string text(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// With no header set, zlib writes a zero modification time and no file name, so the same bytes
// compress to the same result whenever this runs.
std::string gzip(const std::string& bytes) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer rather than a bare zlib stream.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("Cannot compress the block map");
  }
  // Room for the worst case, so that a single deflate call with Z_FINISH can end the stream.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Ended before the result is tested, so a failure frees zlib's state too; total_out stays
  // readable in the struct.
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("Cannot compress the block map");
  }
  out.resize(stream.total_out);
  return out;
}

}  // namespace

std::string sha512Base64(const std::filesystem::path& file, const ReadProgress& progress) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  const auto total = static_cast<std::int64_t>(std::filesystem::file_size(file));
  std::int64_t done = 0;
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
    throw std::runtime_error("SHA-512 failed");
  }
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and puts the stream in a failed state, but gcount still
  // holds its bytes, so they are hashed before the loop tests the stream again. An empty file
  // reports progress once as 0 of 0, so a callback that divides must allow for a zero total.
  while (stream) {
    stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (stream.gcount() > 0 && EVP_DigestUpdate(context.get(), buffer.data(),
                                                static_cast<std::size_t>(stream.gcount())) != 1) {
      throw std::runtime_error("SHA-512 failed");
    }
    done += stream.gcount();
    if (progress) {
      progress(done, total);
    }
  }
  // A read error ends the loop as well; without this test the digest of only part of the file
  // would be returned.
  if (!stream.eof()) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-512 failed");
  }
  return base64(digest, length);
}

std::int64_t writeBlockMap(const std::filesystem::path& file, const ReadProgress& progress) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  const auto total = static_cast<std::int64_t>(std::filesystem::file_size(file));
  std::int64_t done = 0;
  nlohmann::json checksums = nlohmann::json::array(), sizes = nlohmann::json::array();
  std::vector<char> block(blockSize);
  while (stream) {
    stream.read(block.data(), static_cast<std::streamsize>(block.size()));
    auto count = static_cast<std::size_t>(stream.gcount());
    // A file of exactly 131,072 bytes takes a third, empty read to reach its end; stopping here
    // keeps a zero-length block out of the map. An empty file gets empty lists.
    if (count == 0) {
      break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(block.data(), count, digest, &length, EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
    // The two lists run in step: entry i of each describes block i.
    checksums.push_back(base64(digest, length));
    sizes.push_back(count);
    done += static_cast<std::int64_t>(count);
    if (progress) {
      progress(done, total);
    }
  }
  if (!stream.eof()) {
    throw std::runtime_error("Cannot read " + file.string());
  }
  nlohmann::json map = {
      {"version", "2"},
      {"files",
       nlohmann::json::array(
           {{{"name", "file"}, {"offset", 0}, {"checksums", checksums}, {"sizes", sizes}}})}};
  std::string compressed = gzip(map.dump());
  // Appended to the whole name, so a.dmg becomes a.dmg.blockmap and keeps its own extension.
  std::filesystem::path blockMap = file;
  blockMap += ".blockmap";
  Platform::writeFileAtomically(blockMap, compressed, 0644);
  return static_cast<std::int64_t>(compressed.size());
}

std::optional<std::string> statedMinimumSystemVersion(std::string_view feedText) {
  constexpr std::string_view key = "minimumSystemVersion:";
  std::size_t start = 0;
  while (start < feedText.size()) {
    std::size_t end = feedText.find('\n', start);
    // The key must start in the first column, so indented lines are passed over, and the first
    // match wins. A last line without a newline is read as well.
    auto line = feedText.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? feedText.size() : end + 1;
    if (line.substr(0, key.size()) != key) {
      continue;
    }
    auto value = line.substr(key.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    // The carriage return goes too, for feeds with CRLF line ends.
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    // Two characters at least, or a lone quote would count as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string feedText(const std::string& version, const std::vector<PublishedFile>& files,
                     const std::optional<std::string>& minimumSystemVersion, std::time_t released) {
  // The top-level path and sha512 come from the first file, so an empty list has nothing to give
  // them; the order of the list decides which image they name.
  if (files.empty()) {
    throw std::invalid_argument("A release has at least one file");
  }
  std::string text = "version: " + version + "\nfiles:\n";
  for (const auto& file : files) {
    text += "  - url: " + file.url + "\n";
    text += "    sha512: " + file.sha512 + "\n";
    text += "    size: " + std::to_string(file.size) + "\n";
    text += "    blockMapSize: " + std::to_string(file.blockMapSize) + "\n";
  }
  text += "path: " + files.front().url + "\n";
  text += "sha512: " + files.front().sha512 + "\n";
  if (minimumSystemVersion) {
    text += "minimumSystemVersion: " + *minimumSystemVersion + "\n";
  }
  std::tm utc{};
  gmtime_r(&released, &utc);
  char date[32];
  // The time has whole seconds, so the milliseconds are fixed: 0 gives 1970-01-01T00:00:00.000Z,
  // 24 characters that fit the buffer. The quotes below keep YAML readers from taking the value as
  // a timestamp.
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  text += "releaseDate: '" + std::string(date) + "'\n";
  return text;
}

}  // namespace ReleaseFeed
