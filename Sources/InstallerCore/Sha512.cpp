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

// The read size, chosen by measurement (a 1 GiB file in the page cache, one thread): reads of
// 32 or 64 KiB stay in the processor's cache between the copy out of the page cache and the
// digest and ran 5-7 % faster than openssl dgst -sha512; from 128 KiB on, the same work took 20 %
// longer than at 64 KiB, and mapping the file gained nothing over 64 KiB reads.
constexpr std::size_t readSize = 64 * 1024;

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
