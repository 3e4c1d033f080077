#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// A running SHA-512 (OpenSSL's EVP digest), for hashFile and for the digest that a download
// computes while its body arrives.
namespace InstallerCore {

class Sha512 {
 public:
  Sha512();
  void update(std::string_view bytes);
  void update(const void* bytes, std::size_t length);
  // The digest of everything so far as 128 lower-case hexadecimal digits; more may follow.
  std::string hexDigest() const;
  // Starts again from nothing.
  void reset();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// Adds the bytes of the open file from `offset` to the digest: `length` of them, or all up to the
// end when `length` is negative. Returns how many were read (fewer than `length` when the file
// is shorter). Throws the file-system error for `file`.
std::int64_t digestFile(Sha512& digest, int fd, const std::filesystem::path& file,
                        std::int64_t offset = 0, std::int64_t length = -1);

}  // namespace InstallerCore
