#include <cstdint>
#include <optional>
#include <vector>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Architecture.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/UniversalBinary.hpp"

namespace InstallerCore {

ApplicationMetadata ApplicationMetadata::read(const std::filesystem::path& bundle) {
  // Read and parse errors are the platform's own and pass through unchanged.
  auto list = Platform::PropertyList::read(bundle / "Contents" / "Info.plist");
  const std::string* bundleID = list.string("CFBundleIdentifier");
  const std::string* version =
      bundleID && !bundleID->empty() ? list.string("CFBundleShortVersionString") : nullptr;
  require(version && !version->empty(), "Missing application identity or version");
  return {*bundleID, *version};
}

namespace {

// Four bytes at `offset`, most significant first, or reversed first when `little`.
std::uint32_t uint32(std::string_view bytes, std::int64_t offset, bool little) {
  if (offset < 0 || offset + 4 > static_cast<std::int64_t>(bytes.size())) {
    throw InstallerError("Invalid Mach-O header");
  }
  auto byte = [&](std::int64_t index) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + index]));
  };
  if (little) {
    return byte(3) << 24 | byte(2) << 16 | byte(1) << 8 | byte(0);
  }
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

std::optional<std::string> architectureName(std::uint32_t cpuType) {
  switch (cpuType) {
    case Platform::cpuTypeARM64:
      return "arm64";
    case Platform::cpuTypeX86_64:
      return "x64";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::set<std::string> machOArchitectures(std::string_view bytes) {
  std::set<std::string> architectures;
  const std::uint32_t magic = uint32(bytes, 0, false);
  if (magic == 0xCFFAEDFE || magic == 0xFEEDFACF) {
    // A thin file names its one processor after the magic, in the header's byte order.
    if (auto name = architectureName(uint32(bytes, 4, magic == 0xCFFAEDFE))) {
      architectures.insert(*name);
    }
    return architectures;
  }
  // A universal file's table is read by the platform's one reader of it; the slices' places are
  // not checked, as only the first bytes of the file are at hand.
  std::optional<std::vector<Platform::UniversalSlice>> slices;
  try {
    slices = Platform::readUniversalHeader(bytes, std::nullopt);
  } catch (const Platform::UniversalHeaderError& error) {
    require(error.problem() != Platform::UniversalHeaderProblem::sliceCount,
            "Invalid Mach-O architecture count");
    throw InstallerError("Invalid Mach-O header");
  }
  require(slices.has_value(), "Unsupported Mach-O format");
  for (const auto& slice : *slices) {
    if (auto name = architectureName(slice.cpuType)) {
      architectures.insert(*name);
    }
  }
  return architectures;
}

std::string nativeArch() {
  // The hardware's architecture, not this process's: an Intel build run translated on Apple
  // silicon still picks the arm64 image.
  try {
    if (Platform::hardwareArchitecture() == "arm64") {
      return "arm64";
    }
  } catch (...) {
    // Never fails: an unknown machine counts as Intel, as a failed query does.
  }
  return "x64";
}

}  // namespace InstallerCore
