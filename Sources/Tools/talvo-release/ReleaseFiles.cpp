#include "ReleaseFiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ReleaseFiles {

bool checkDownload(const std::filesystem::path& file, const InstallerCore::Artifact& artifact,
                   CheckLog& log) {
  const std::string name = file.filename().string();
  // A static server publishes what a link points to, so the link is followed here.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    log.fail(name, "present", std::strerror(errno));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    log.fail(name, "present", "not a regular file");
    return false;
  }
  log.pass(name, "present");
  const std::string sizeCheck =
      "size as the feed states (" + std::to_string(artifact.sizeBytes) + " bytes)";
  if (info.st_size != artifact.sizeBytes) {
    log.fail(name, sizeCheck, "the file has " + std::to_string(info.st_size) + " bytes");
    return false;
  }
  log.pass(name, sizeCheck);
  return log.run(name, "SHA-512 as the feed states", [&] {
    auto digest = InstallerCore::hashFile(std::filesystem::canonical(file));
    if (digest != artifact.sha512) {
      throw std::runtime_error("the file's SHA-512 is " + digest.substr(0, 16) +
                               "…, the feed states " + artifact.sha512.substr(0, 16) + "…");
    }
  });
}

}  // namespace ReleaseFiles
