#include "ReleaseVerifier.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/URL.hpp"
#include "ReleaseFeed.hpp"
#include "ReleaseFiles.hpp"
#include "ReleaseImages.hpp"
#include "ScratchPlatform.hpp"

namespace ReleaseVerifier {
namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using InstallerCore::Artifact;
using InstallerCore::Config;

const char* const feedName = "latest-mac.yml";
// The installer's own limits: the feed it downloads, and the documents beside it.
constexpr std::size_t feedLimit = 131'072;
constexpr std::size_t documentLimit = 1 << 20;

std::optional<Config> readConfiguration(const fs::path& file, CheckLog& log) {
  std::optional<Config> config;
  log.run(file.string(), "the installer's configuration decodes",
          [&] { config = Config::decode(Platform::readFile(file, documentLimit)); });
  return config;
}

std::optional<InstallerCore::Manifest> readFeed(const std::string& text, const Config& config,
                                                CheckLog& log) {
  std::optional<InstallerCore::Manifest> manifest;
  log.run(feedName, "the installer reads the feed under the configuration's URL policy",
          [&] { manifest = InstallerCore::readUpdateFeed(text, config); });
  return manifest;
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

// The oldest system the release is for: the feed's minimumSystemVersion when it states one,
// else the one the installer's release model gives every artifact.
std::optional<std::string> statedMinimum(const std::string& feedText,
                                         const InstallerCore::Manifest& manifest, CheckLog& log) {
  auto stated = ReleaseFeed::statedMinimumSystemVersion(feedText);
  if (!stated) {
    return manifest.artifacts.front().minOSVersion;
  }
  auto version = Platform::normalizedSystemVersion(*stated);
  if (!log.run(feedName, "minimumSystemVersion " + *stated + " is a system version",
               [&] { InstallerCore::compareVersion(version, version); })) {
    return std::nullopt;
  }
  return version;
}

// What the code-signing service says about a signature the installer refused, for the
// publisher: the installer's own message names the check, this names the cause.
std::string signatureDetail(const fs::path& app, const Config& config,
                            const Platform::System& system) {
  auto code = CS::createStaticCode(app);
  if (code.status != CS::success) {
    return "not a bundle";
  }
  auto requirement =
      CS::createRequirement("anchor apple generic and identifier \"" + config.bundleID +
                            "\" and certificate leaf[subject.OU] = \"" + config.macTeamID + "\"");
  std::string detail;
  if (requirement.status != CS::success ||
      CS::checkValidity(*code.value, 25, requirement.value, system, &detail) == CS::success) {
    return "";
  }
  return detail;
}

bool anchorsReadable(const fs::path& anchors, CheckLog& log) {
  return log.run(anchors.string(), "trusted roots for the signatures",
                 [&] { (void)Platform::readFile(anchors, documentLimit); });
}

}  // namespace

bool verify(const Request& request, CheckLog& log) {
  auto config = readConfiguration(request.configuration, log);
  if (!config) {
    return false;
  }
  // The feed as the installer reads it once downloaded: its size limit, its grammar, and every
  // address under the configuration's URL policy.
  std::string feedText;
  try {
    feedText = Platform::readFile(request.folder / feedName, feedLimit);
  } catch (const std::exception& error) {
    log.fail(feedName, "the installer reads the feed under the configuration's URL policy",
             error.what());
    return false;
  }
  auto manifest = readFeed(feedText, *config, log);
  if (!manifest) {
    return false;
  }
  const fs::path anchors = request.anchors.value_or(Platform::platformRoot() / "anchors.pem");
  const bool trusted = anchorsReadable(anchors, log);
  const auto minimum = statedMinimum(feedText, *manifest, log);
  for (const auto& artifact : manifest->artifacts) {
    auto file = fileOf(artifact, *config, request.folder, log);
    if (!file || !ReleaseFiles::checkDownload(*file, artifact, log) || !trusted || !minimum) {
      continue;
    }
    // The installer's own verification, on a system as old as the release says it supports.
    ScratchPlatform scratch(anchors, request.toolsDirectory, *minimum);
    InstallerCore::Installation installation(*config, scratch.system());
    const std::string appCheck = "Talvo.app " + artifact.appVersion + " (" + config->bundleID +
                                 ", team " + config->macTeamID +
                                 ") verifies as the installer verifies it, on macOS " + *minimum;
    ReleaseImages::check(
        *file, artifact, scratch.system(), appCheck,
        [&](const fs::path& app) {
          try {
            installation.verifyApp(app, artifact.appVersion);
          } catch (const InstallerCore::InstallerError& error) {
            auto detail = signatureDetail(app, *config, scratch.system());
            if (detail.empty()) {
              throw;
            }
            throw std::runtime_error(error.message() + " (" + detail + ")");
          }
        },
        log);
  }
  return log.failures() == 0;
}

bool verifyBuilt(const Built& built, CheckLog& log) {
  // The feed's own names, under a policy that admits them where they will be published.
  Config config;
  config.channelURL = "https://release.invalid/latest-mac.yml";
  config.allowedHosts = {"release.invalid"};
  config.bundleID = built.bundleID;
  config.macTeamID = built.team;
  std::string feedText = Platform::readFile(built.feed, feedLimit);
  auto manifest = readFeed(feedText, config, log);
  if (!manifest) {
    return false;
  }
  const std::string text = "anchor apple generic and identifier \"" + built.bundleID +
                           "\" and certificate leaf[subject.OU] = \"" + built.team + "\"";
  for (const auto& artifact : manifest->artifacts) {
    auto name = Platform::URL(artifact.url).lastPathComponent();
    auto found = built.images.find(name);
    if (found == built.images.end()) {
      log.fail(name, "written with the feed", "the feed names an image that was not made");
      continue;
    }
    if (!ReleaseFiles::checkDownload(found->second, artifact, log)) {
      continue;
    }
    ScratchPlatform scratch(built.anchors, built.toolsDirectory, artifact.minOSVersion);
    const std::string appCheck = "Talvo.app " + artifact.appVersion + " (" + built.bundleID +
                                 ", team " + built.team + ") is signed up to " +
                                 built.anchors.filename().string();
    ReleaseImages::check(
        found->second, artifact, scratch.system(), appCheck,
        [&](const fs::path& app) {
          auto code = CS::createStaticCode(app);
          auto requirement = CS::createRequirement(text);
          std::string detail;
          if (code.status != CS::success || requirement.status != CS::success ||
              CS::checkValidity(*code.value, 25, requirement.value, scratch.system(), &detail) !=
                  CS::success) {
            throw std::runtime_error("the signature does not verify: " + detail);
          }
          auto metadata = InstallerCore::ApplicationMetadata::read(app);
          if (metadata.bundleID != built.bundleID) {
            throw std::runtime_error("its identifier is " + metadata.bundleID);
          }
          if (metadata.version != artifact.appVersion) {
            throw std::runtime_error("its version is " + metadata.version);
          }
        },
        log);
  }
  return log.failures() == 0;
}

}  // namespace ReleaseVerifier
