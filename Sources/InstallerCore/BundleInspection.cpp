#include <cstdint>
#include <optional>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Architecture.hpp"
#include "Platform/PropertyList.hpp"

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

constexpr std::uint32_t cpuTypeARM64 = 0x0100000C;
constexpr std::uint32_t cpuTypeX86_64 = 0x01000007;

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
    case cpuTypeARM64:
      return "arm64";
    case cpuTypeX86_64:
      return "x64";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::set<std::string> machOArchitectures(std::string_view bytes) {
  std::set<std::string> architectures;
  const std::uint32_t magic = uint32(bytes, 0, false);
  bool little = false;
  std::int64_t entrySize = 0;  // zero for a thin file
  switch (magic) {
    case 0xCFFAEDFE:
      little = true;
      break;
    case 0xFEEDFACF:
      break;
    case 0xCAFEBABE:
      entrySize = 20;
      break;
    case 0xBEBAFECA:
      little = true;
      entrySize = 20;
      break;
    case 0xCAFEBABF:
      entrySize = 32;
      break;
    case 0xBFBAFECA:
      little = true;
      entrySize = 32;
      break;
    default:
      throw InstallerError("Unsupported Mach-O format");
  }
  if (entrySize == 0) {
    if (auto name = architectureName(uint32(bytes, 4, little))) {
      architectures.insert(*name);
    }
    return architectures;
  }
  const std::uint32_t count = uint32(bytes, 4, little);
  require(count >= 1 && count <= 64, "Invalid Mach-O architecture count");
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::int64_t start = 8 + index * entrySize;
    // The whole entry must be there, not only its CPU type: a table cut short inside its last
    // entry is as broken as one cut short before it.
    require(start + entrySize <= static_cast<std::int64_t>(bytes.size()), "Invalid Mach-O header");
    if (auto name = architectureName(uint32(bytes, start, little))) {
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
