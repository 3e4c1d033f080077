#include "InstallerCore/TransferFiles.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {
namespace {

// Entity tags are short; anything longer than this is not one the release server sent.
constexpr std::size_t validatorLimit = 4096;

// A value that can stand in a request header as it is: no line breaks or other controls.
bool isHeaderSafe(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path validatorFile(const std::filesystem::path& image) {
  return std::filesystem::path(image.string() + ".etag");
}

Platform::FileDescriptor openCacheFile(const std::filesystem::path& file) {
  // Looked at before it is opened: opening a device or a pipe can itself have effects.
  if (auto found = Platform::linkStatus(file)) {
    require(found->isRegular(), "Unsafe cache file");
  }
  Platform::FileDescriptor fd;
  try {
    fd = Platform::openNoFollow(file, O_RDWR | O_CREAT, 0600);
  } catch (const std::system_error& error) {
    require(error.code() != std::errc::too_many_symbolic_link_levels, "Unsafe cache file");
    throw;
  }
  // Whatever was swapped in since the look above: only a regular file is written to.
  require(Platform::fileStatus(fd.get(), file).isRegular(), "Unsafe cache file");
  return fd;
}

std::optional<std::string> readValidator(const std::filesystem::path& validator) {
  std::string text;
  try {
    text = Platform::readFile(validator, validatorLimit, Platform::Links::refuse);
  } catch (const std::system_error&) {
    return std::nullopt;  // missing, a link, not a regular file, unreadable or too long
  }
  if (!Platform::isValidUTF8(text) || !isHeaderSafe(text)) {
    return std::nullopt;
  }
  return text;
}

void writeValidator(const std::filesystem::path& validator, const std::string& etag) {
  Platform::writeFileAtomically(validator, etag, 0600);
}

}  // namespace InstallerCore
