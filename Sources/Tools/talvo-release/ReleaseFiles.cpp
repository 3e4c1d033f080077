/*
 * Compares a published image with its feed entry, from the cheapest test to the dearest: presence,
 * size, then digest. Both functions log the same three checks whichever way they end, so reports
 * of different images line up.
 */
#include "ReleaseFiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ReleaseFiles {
namespace {

const char* const digestCheck = "SHA-512 as the feed states";

// The expected byte count is part of the check's text, so both functions must be given the same
// artifact to log the same line.
std::string sizeCheck(const std::optional<InstallerCore::Artifact>& artifact) {
  return artifact ? "size as the feed states (" + std::to_string(artifact->sizeBytes) + " bytes)"
                  : std::string("size as the feed states");
}

}  // namespace

void notRun(const std::filesystem::path& file,
            const std::optional<InstallerCore::Artifact>& artifact, const std::string& why,
            CheckLog& log) {
  const std::string name = file.filename().string();
  log.notRun(name, "present", why);
  log.notRun(name, sizeCheck(artifact), why);
  log.notRun(name, digestCheck, why);
}

// The result says only that a regular file is there: a wrong size or digest still returns true,
// and the failure stands in the log alone.
bool checkDownload(const std::filesystem::path& file,
                   const std::optional<InstallerCore::Artifact>& artifact, CheckLog& log) {
  const std::string name = file.filename().string();
  // Qualified because the local variable hides the function of the same name.
  const std::string sizeCheck = ReleaseFiles::sizeCheck(artifact);
  auto notThere = [&](const std::string& why) {
    log.fail(name, "present", why);
    log.notRun(name, sizeCheck, "the image is not there");
    log.notRun(name, digestCheck, "the image is not there");
    return false;
  };
  // A static server publishes what a link points to, so the link is followed here.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return notThere(std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return notThere("not a regular file");
  }
  log.pass(name, "present");
  if (!artifact) {
    log.notRun(name, sizeCheck, "no feed to compare with");
    log.notRun(name, digestCheck, "no feed to compare with");
    return true;
  }
  // A different size already rules out a match, so the whole file is not read for a digest.
  if (info.st_size != artifact->sizeBytes) {
    log.fail(name, sizeCheck, "the file has " + std::to_string(info.st_size) + " bytes");
    log.notRun(name, digestCheck, "the size is not the feed's");
    return true;
  }
  log.pass(name, sizeCheck);
  log.run(name, digestCheck, [&] {
    // Links are resolved first, so what is hashed is the file that stat looked at.
    auto digest = InstallerCore::hashFile(std::filesystem::canonical(file));
    if (digest != artifact->sha512) {
      throw std::runtime_error("the file's SHA-512 is " + digest.substr(0, 16) +
                               "…, the feed states " + artifact->sha512.substr(0, 16) + "…");
    }
  });
  return true;
}

}  // namespace ReleaseFiles
