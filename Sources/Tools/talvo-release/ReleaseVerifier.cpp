#include "ReleaseVerifier.hpp"

#include <exception>
#include <string>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/URL.hpp"
#include "ReleaseFiles.hpp"

namespace ReleaseVerifier {
namespace {

namespace fs = std::filesystem;
using InstallerCore::Artifact;
using InstallerCore::Config;

const char* const feedName = "latest-mac.yml";

std::optional<Config> readConfiguration(const fs::path& file, CheckLog& log) {
  std::optional<Config> config;
  log.run(file.string(), "the installer's configuration decodes",
          [&] { config = Config::decode(Platform::readFile(file)); });
  return config;
}

// The file in the release folder that an artifact's address names: the feed's folder on the
// server is the release folder, so only addresses right beside the feed can be checked here.
std::optional<fs::path> fileOf(const Artifact& artifact, const Config& config,
                               const fs::path& folder, CheckLog& log) {
  const std::string& feed = config.channelURL;
  const std::string base = feed.substr(0, feed.rfind('/') + 1);
  const std::string rest = artifact.url.rfind(base, 0) == 0 ? artifact.url.substr(base.size()) : "";
  if (rest.empty() || rest.find_first_of("/?#") != std::string::npos) {
    log.fail(artifact.url, "published beside " + std::string(feedName),
             "the address is not in the feed's folder " + base + ", so no file here serves it");
    return std::nullopt;
  }
  return folder / Platform::URL(artifact.url).lastPathComponent();
}

}  // namespace

bool verify(const Request& request, CheckLog& log) {
  auto config = readConfiguration(request.configuration, log);
  if (!config) {
    return false;
  }
  // The feed, as the installer reads it once downloaded: its size limit, its grammar, and every
  // address under the configuration's URL policy.
  const fs::path feedFile = request.folder / feedName;
  InstallerCore::Manifest manifest;
  bool feedRead = log.run(
      feedName, "the installer reads the feed under the configuration's URL policy",
      [&] { manifest = InstallerCore::readUpdateFeed(Platform::readFile(feedFile), *config); });
  if (!feedRead) {
    return false;
  }
  for (const auto& artifact : manifest.artifacts) {
    auto file = fileOf(artifact, *config, request.folder, log);
    if (!file) {
      continue;
    }
    ReleaseFiles::checkDownload(*file, artifact, log);
  }
  return log.failures() == 0;
}

}  // namespace ReleaseVerifier
