#include <fcntl.h>

#include "InstallerCore/HashedPrefix.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {

HashedPrefix hashFileContents(const std::filesystem::path& file) {
  // Never through a link: the file hashed is the one at this name, not one a link points to.
  auto fd = Platform::openNoFollow(file, O_RDONLY);
  Platform::adviseSequentialRead(fd.get());
  HashedPrefix hashed;
  hashed.length = digestFile(hashed.digest, fd.get(), file);
  return hashed;
}

std::string hashFile(const std::filesystem::path& file) {
  return hashFileContents(file).digest.hexDigest();
}

}  // namespace InstallerCore
