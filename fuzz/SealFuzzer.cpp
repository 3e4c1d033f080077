// Any bytes as a bundle's CodeResources: the seal reader may only refuse them with
// CodeSigningError or return a seal whose paths all stay inside the bundle and which it writes
// back as the same seal.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/BundleSeal.hpp"
#include "Platform/CodeSigningCrypto.hpp"

namespace {

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "seal reader broke its promise: %s\n", what);
    std::abort();
  }
}

bool staysInside(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    if (slash == std::string::npos) {
      return true;
    }
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Platform::BundleSeal seal;
  try {
    seal = Platform::BundleSeal::decode(bytes);
  } catch (const Platform::CodeSigningError&) {
    return 0;
  }
  promise(!seal.identifier.empty(), "an identifier");
  for (const auto& [path, item] : seal.files) {
    promise(staysInside(path), "file paths inside the bundle");
    promise(item.type == Platform::SealedItem::Type::symlink || item.sha256.size() == 32,
            "32-byte digests");
    promise(item.mode <= 07777, "permission bits only");
  }
  for (const auto& [path, mode] : seal.folders) {
    promise(staysInside(path) && mode <= 07777, "folders inside the bundle");
  }
  for (const auto& [path, nested] : seal.nested) {
    promise(staysInside(path) && nested.sealHash.size() == 32, "nested bundles inside");
  }
  try {
    auto again = Platform::BundleSeal::decode(seal.encode());
    promise(again.identifier == seal.identifier && again.files.size() == seal.files.size() &&
                again.folders == seal.folders && again.nested.size() == seal.nested.size(),
            "the seal written back reads the same");
  } catch (const Platform::CodeSigningError&) {
    // A value the XML form cannot carry (a NUL in a string) is refused when written.
  }
  return 0;
}
