#include <string>
#include <system_error>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

constexpr unsigned privateMode = 0700;

}  // namespace

std::filesystem::path privateCache() {
  return privateCache(Platform::System::current());
}

std::filesystem::path privateCache(const Platform::System& system) {
  const auto location = system.cachesDirectory / BuildConfig::installerIdentifier();
  // Every directory created here is private; an existing one (or a link to one: the link itself
  // is refused below) is accepted as it is, anything else is the platform's error.
  Platform::createDirectories(location, privateMode);

  auto found = Platform::linkStatus(location);
  require(!found || !found->isLink(), "Unsafe cache directory");
  try {
    // The permissions are narrowed on the directory itself, never through a link swapped in
    // after the look above.
    Platform::setDirectoryMode(location, privateMode);
  } catch (const std::system_error& error) {
    require(error.code() != std::errc::too_many_symbolic_link_levels, "Unsafe cache directory");
    throw;
  }
  return location;
}

}  // namespace InstallerCore
