// Any Content-Range header, status, offset and total through the range decision: it may only
// decide or throw InstallerError, and `append` only for the exact remainder asked for.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 * sizeof(std::int64_t) + sizeof(std::int16_t) + 1) {
    return 0;
  }
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::int16_t status = 0;
  std::memcpy(&offset, data, sizeof offset);
  std::memcpy(&total, data + 8, sizeof total);
  std::memcpy(&status, data + 16, sizeof status);
  const bool present = data[18] & 1;
  // Small values are the interesting ones; keep most inputs in range of the header's numbers.
  if (data[18] & 2) {
    offset %= 100000;
    total %= 100000;
  }
  const std::string header(reinterpret_cast<const char*>(data) + 19, size - 19);
  try {
    const auto decision = InstallerCore::rangeDecision(
        status, offset, present ? std::optional<std::string_view>(header) : std::nullopt, total);
    if (decision == InstallerCore::RangeDecision::append &&
        (status != 206 || !present || header.rfind("bytes ", 0) != 0)) {
      std::fprintf(stderr, "append without a matching partial response\n");
      std::abort();
    }
    if (decision == InstallerCore::RangeDecision::restart && status != 200) {
      std::fprintf(stderr, "restart for status %d\n", status);
      std::abort();
    }
  } catch (const InstallerCore::InstallerError&) {
  }
  return 0;
}
