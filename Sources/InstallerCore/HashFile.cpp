#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

constexpr std::size_t hashingChunk = 1 << 20;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

[[noreturn]] void throwDigestError() {
  // Only an exhausted or broken OpenSSL gets here; there is no errno to report.
  throw std::runtime_error("SHA-512 computation failed");
}

}  // namespace

std::string hashFile(const std::filesystem::path& file) {
  // Never through a link: the file hashed is the one at this name, not one a link points to.
  auto fd = Platform::openNoFollow(file, O_RDONLY);
  // The file is read once from start to end; tell the kernel so that it reads ahead further.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1) {
    throwDigestError();
  }
  std::vector<unsigned char> buffer(hashingChunk);
  while (true) {
    ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      Platform::throwFileError("Cannot read file for hashing", file);
    }
    if (count == 0) {
      break;
    }
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
      throwDigestError();
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throwDigestError();
  }
  return Platform::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace InstallerCore
