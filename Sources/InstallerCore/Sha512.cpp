#include "InstallerCore/Sha512.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

[[noreturn]] void throwDigestError() {
  // Only an exhausted or broken OpenSSL gets here; there is no errno to report.
  throw std::runtime_error("SHA-512 computation failed");
}

// The read size, chosen by measurement (bench/download, a 1 GiB file in the page cache): 256 KiB
// stays in the processor's cache between read and digest, where 1 MiB reads came out slower
// than openssl dgst; smaller reads pay more system calls.
constexpr std::size_t readSize = 256 * 1024;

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
  std::vector<unsigned char> buffer(readSize);
  std::int64_t done = 0;
  while (length < 0 || done < length) {
    const auto wanted = length < 0 ? buffer.size()
                                   : static_cast<std::size_t>(std::min<std::int64_t>(
                                         length - done, static_cast<std::int64_t>(readSize)));
    ssize_t count = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      Platform::throwFileError("Cannot read file for hashing", file, errno);
    }
    if (count == 0) {
      break;
    }
    digest.update(buffer.data(), static_cast<std::size_t>(count));
    done += count;
  }
  return done;
}

}  // namespace InstallerCore
