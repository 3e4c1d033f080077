#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerCore/DownloadCache.hpp"
#include "Platform/System.hpp"

namespace InstallerCore {

// An application bundle's identity, read from its Contents/Info.plist.
struct ApplicationMetadata {
  std::string bundleID, version;
  static ApplicationMetadata read(const std::filesystem::path& bundle);
};

// The architectures ("arm64", "x64") a Mach-O executable's header declares.
std::set<std::string> machOArchitectures(std::string_view bytes);

// This machine's architecture: "arm64" or "x64".
std::string nativeArch();

// The per-user private cache directory, created (0700) and vetted on every call.
std::filesystem::path privateCache();
std::filesystem::path privateCache(const Platform::System& system);

// Runs a tool by absolute path with separate arguments and returns its standard output.
std::string run(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace InstallerCore
