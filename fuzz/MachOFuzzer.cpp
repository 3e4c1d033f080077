// Any bytes as the start of an application's executable: the Mach-O reader may only name
// architectures among "arm64" and "x64" or throw its own error, and the universal header reader
// may only list slices that lie inside the file after the table, or refuse the table.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/UniversalBinary.hpp"

namespace {

void promise(bool kept, const char* what) {
  if (!kept) {
    std::fprintf(stderr, "Mach-O reader broke its promise: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& name : InstallerCore::machOArchitectures(bytes)) {
      promise(name == "arm64" || name == "x64", "architecture names arm64 and x64 only");
    }
  } catch (const InstallerCore::InstallerError&) {
  }
  // The file may be longer than what was read of it; the input's first byte says by how much.
  const std::uint64_t fileSize = size + (size > 0 ? data[0] * 4096ULL : 0);
  try {
    if (auto slices = Platform::readUniversalHeader(bytes, fileSize)) {
      promise(!slices->empty() && slices->size() <= 64, "one to 64 slices");
      for (const auto& slice : *slices) {
        promise(slice.offset <= fileSize && slice.size <= fileSize - slice.offset,
                "slices inside the file");
        promise(slice.offset >= 8, "slices after the header");
      }
    }
  } catch (const std::system_error& error) {
    promise(error.code() == std::errc::executable_format_error, "ENOEXEC for a bad table");
  }
  return 0;
}
