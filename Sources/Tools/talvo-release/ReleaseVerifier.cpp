#include "ReleaseVerifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FeedLook.hpp"
#include "FeedSigning.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/System.hpp"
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

const char* const feedCheck = "the installer reads the feed under the configuration's URL policy";
const char* const entriesCheck = "every entry is an image the installer takes (a .dmg)";

// The feed and what can be told of it: the installer's verdict (a manifest, or none) and verify's
// own look at its entries, which also serves when the installer refuses the feed.
struct FeedReading {
  std::optional<std::string> text;
  std::optional<InstallerCore::Manifest> manifest;
  FeedLook::Look look;
};

// The feed file as the installer's download would hold it: at most the feed's limit, and only
// a regular file (a FIFO or a device planted there is refused at once, never waited on).
std::string readFeedFile(const fs::path& file) {
  return Platform::readFile(file, feedLimit);
}

std::string kindOf(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return "not a regular file";
  }
  switch (info.st_mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO, not a regular file";
    case S_IFCHR:
    case S_IFBLK:
      return "a device, not a regular file";
    case S_IFSOCK:
      return "a socket, not a regular file";
    case S_IFDIR:
      return "a folder, not a regular file";
    default:
      return "not a regular file";
  }
}

// Why the feed could not be read, in the publisher's terms.
std::string unreadable(const fs::path& file, const std::exception& error) {
  const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
  if (!failure) {
    return error.what();
  }
  const std::string link = Platform::linkStatus(file).value_or(Platform::FileStatus{}).isLink()
                               ? " (through the link " + file.filename().string() + ")"
                               : "";
  if (failure->code() == std::errc::file_too_large) {
    return "more than the " + std::to_string(feedLimit) +
           " bytes the installer reads of a feed (it would say \"Manifest too large\")" + link;
  }
  if (failure->code() == std::errc::invalid_argument ||
      failure->code() == std::errc::is_a_directory) {
    return kindOf(file) + link;
  }
  return failure->code().message() + link;
}

FeedReading readFeed(const fs::path& folder, const Config& config, CheckLog& log) {
  FeedReading feed;
  try {
    feed.text = readFeedFile(folder / feedName);
  } catch (const std::exception& error) {
    log.fail(feedName, feedCheck, unreadable(folder / feedName, error));
    log.notRun(feedName, entriesCheck, "the feed cannot be read");
    return feed;
  }
  feed.look = FeedLook::look(*feed.text, config);
  try {
    feed.manifest = InstallerCore::readUpdateFeed(*feed.text, config);
    log.pass(feedName, feedCheck);
  } catch (const std::exception& error) {
    // The installer's own words, then where in the feed they point.
    auto where = FeedLook::locate(*feed.text, config, error);
    log.fail(feedName, feedCheck,
             std::string(error.what()) + (where.empty() ? "" : " (" + where + ")"));
  }
  // The installer takes only disk images: an entry for anything else is never installed, and a
  // release whose only image for a processor is such a file is "not supported" there.
  bool skipped = false;
  for (const auto& entry : feed.look.entries) {
    if (!entry.name.ends_with(".dmg")) {
      skipped = true;
      log.fail(entry.name.empty() ? entry.url : entry.name, entriesCheck,
               "the installer skips entry " + std::to_string(entry.number) + " of " + feedName +
                   " (line " + std::to_string(entry.line) + "): its name does not end in .dmg");
    }
  }
  if (!skipped) {
    log.pass(feedName, entriesCheck);
  }
  return feed;
}

// The oldest system the release is for: the feed's minimumSystemVersion when it states one, else
// the one the installer's reader gives every artifact. Nothing when the stated one is not a
// system version.
struct Minimum {
  std::string shown;
  std::optional<std::string> version;
};

Minimum statedMinimum(const FeedReading& feed, CheckLog& log) {
  auto stated = feed.text ? ReleaseFeed::statedMinimumSystemVersion(*feed.text) : std::nullopt;
  if (!stated) {
    const std::string assumed =
        feed.manifest ? feed.manifest->artifacts.front().minOSVersion : std::string("12.0.0");
    return {assumed, assumed};
  }
  auto version = Platform::normalizedSystemVersion(*stated);
  if (!log.run(feedName, "minimumSystemVersion " + *stated + " is a system version",
               [&] { InstallerCore::compareVersion(version, version); })) {
    return {*stated, std::nullopt};
  }
  return {version, version};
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

// The roots signatures are trusted up to, or why there are none.
struct Trust {
  std::optional<fs::path> anchors;
  std::string missing;
};

Trust trustedRoots(const Request& request, CheckLog& log) {
  const fs::path anchors = request.anchors.value_or(Platform::platformRoot() / "anchors.pem");
  const std::string hint = "no trusted roots: pass --anchors ROOT.pem";
  Trust trust;
  const bool readable = log.run(anchors.string(), "trusted roots for the signatures", [&] {
    if (!request.anchors && !Platform::linkStatus(anchors)) {
      throw std::runtime_error(hint);
    }
    try {
      (void)Platform::Crypto::readCertificates(anchors);
    } catch (const std::exception& error) {
      if (request.anchors) {
        throw;
      }
      throw std::runtime_error(std::string(error.what()) + "; " + hint);
    }
  });
  if (readable) {
    trust.anchors = anchors;
  } else {
    trust.missing = request.anchors ? "no trusted roots in " + anchors.string() : hint;
  }
  return trust;
}

// One image to check: the feed's artifact for it when the feed reads, else only its name.
struct Image {
  std::string name;
  std::string arch;
  std::optional<Artifact> artifact;
  std::optional<std::string> version;    // the release's, when known
  std::optional<std::string> elsewhere;  // why no file here serves it
};

std::string architectureOf(const std::string& name) {
  return name.ends_with("-arm64.dmg") ? "arm64" : "x64";
}

// The images to check: the feed's when the installer reads it; else the images its entries name,
// or, when it names none, the disk images in the folder, each checked on its own.
std::vector<Image> imagesToCheck(const FeedReading& feed, const Config& config,
                                 const fs::path& folder) {
  std::vector<Image> images;
  if (feed.manifest) {
    const std::string& channel = config.channelURL;
    const std::string base = channel.substr(0, channel.rfind('/') + 1);
    for (const auto& artifact : feed.manifest->artifacts) {
      Image image{Platform::URL(artifact.url).lastPathComponent(), artifact.arch, artifact,
                  artifact.appVersion, std::nullopt};
      const std::string rest =
          artifact.url.rfind(base, 0) == 0 ? artifact.url.substr(base.size()) : "";
      if (rest.empty() || rest.find_first_of("/?#") != std::string::npos) {
        image.elsewhere = "the address " + artifact.url + " is not in the feed's folder " + base +
                          ", so no file here serves it";
      }
      images.push_back(std::move(image));
    }
    return images;
  }
  std::optional<std::string> version = feed.look.version;
  try {
    if (version) {
      InstallerCore::compareVersion(*version, *version);
    }
  } catch (const std::exception&) {
    version.reset();
  }
  std::set<std::string> names;
  for (const auto& entry : feed.look.entries) {
    if (entry.name.ends_with(".dmg") && entry.name.find('/') == std::string::npos) {
      names.insert(entry.name);
    }
  }
  if (names.empty()) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      auto name = it->path().filename().string();
      if (name.ends_with(".dmg") && name.front() != '.') {
        names.insert(name);
      }
    }
  }
  for (const auto& name : names) {
    images.push_back(Image{name, architectureOf(name), std::nullopt, version, std::nullopt});
  }
  return images;
}

}  // namespace

bool verify(const Request& request, CheckLog& log) {
  auto config = readConfiguration(request.configuration, log);
  if (!config) {
    return false;
  }
  // The feed as the installer reads it once downloaded: its size limit, its grammar, and every
  // address under the configuration's URL policy.
  const FeedReading feed = readFeed(request.folder, *config, log);
  const Trust trust = trustedRoots(request, log);
  // What an installer built with "signedFeed" proves before it reads the feed.
  if (feed.text) {
    FeedSigning::check(*feed.text, config->macTeamID, trust.anchors, trust.missing,
                       std::time(nullptr), log);
  } else {
    for (const std::string& check :
         {"the feed's signature verifies (team " + config->macTeamID + ")",
          std::string("the feed expires"), std::string("feedSerial")}) {
      log.notRun(feedName, check, "the feed cannot be read");
    }
  }
  if (config->minimumReleaseVersion) {
    const std::string floorCheck =
        "the release is not older than minimumReleaseVersion " + *config->minimumReleaseVersion;
    if (!feed.manifest) {
      log.notRun(feedName, floorCheck, "the installer does not read the feed");
    } else {
      const std::string& version = feed.manifest->artifacts.front().appVersion;
      if (InstallerCore::compareVersion(version, *config->minimumReleaseVersion) < 0) {
        log.fail(feedName, floorCheck,
                 "release " + version +
                     " is older (the installer would say \"Manifest release older than the "
                     "minimum release version\")");
      } else {
        log.pass(feedName, floorCheck);
      }
    }
  }
  const Minimum minimum = statedMinimum(feed, log);
  for (const auto& image : imagesToCheck(feed, *config, request.folder)) {
    const fs::path file = request.folder / image.name;
    // The installer's own verification, on a system as old as the release says it supports.
    ReleaseImages::AppCheck app;
    app.text = "Talvo.app " + (image.version ? *image.version + " " : std::string()) + "(" +
               config->bundleID + ", team " + config->macTeamID +
               ") verifies as the installer verifies it, on macOS " + minimum.shown +
               (image.version ? "" : ", its version unchecked: no release version to compare with");
    if (!trust.anchors) {
      app.notRun = trust.missing;
    } else if (!minimum.version) {
      app.notRun = "the feed's minimumSystemVersion is not a system version";
    }
    if (image.elsewhere) {
      log.fail(image.name, "published beside " + std::string(feedName), *image.elsewhere);
      ReleaseFiles::notRun(file, image.artifact, "not published here", log);
      ReleaseImages::notRun(file, image.arch, app, "not published here", log);
      continue;
    }
    if (!ReleaseFiles::checkDownload(file, image.artifact, log)) {
      ReleaseImages::notRun(file, image.arch, app, "the image is not there", log);
      continue;
    }
    ScratchPlatform scratch(trust.anchors, request.toolsDirectory,
                            minimum.version.value_or("12.0.0"));
    InstallerCore::Installation installation(*config, scratch.system());
    app.run = [&](const fs::path& bundle) {
      try {
        installation.verifyApp(
            bundle, image.version ? *image.version
                                  : InstallerCore::ApplicationMetadata::read(bundle).version);
      } catch (const InstallerCore::InstallerError& error) {
        auto detail = signatureDetail(bundle, *config, scratch.system());
        if (detail.empty()) {
          throw;
        }
        throw std::runtime_error(error.message() + " (" + detail + ")");
      }
    };
    ReleaseImages::check(file, image.arch, scratch.system(), app, log);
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
  std::optional<InstallerCore::Manifest> manifest;
  if (!log.run(feedName, feedCheck, [&] {
        manifest = InstallerCore::readUpdateFeed(readFeedFile(built.feed), config);
      })) {
    return false;
  }
  FeedSigning::check(readFeedFile(built.feed), built.team, built.anchors, "", std::time(nullptr),
                     log);
  const std::string text = "anchor apple generic and identifier \"" + built.bundleID +
                           "\" and certificate leaf[subject.OU] = \"" + built.team + "\"";
  for (const auto& artifact : manifest->artifacts) {
    auto name = Platform::URL(artifact.url).lastPathComponent();
    auto found = built.images.find(name);
    if (found == built.images.end()) {
      log.fail(name, "written with the feed", "the feed names an image that was not made");
      continue;
    }
    ScratchPlatform scratch(built.anchors, built.toolsDirectory, artifact.minOSVersion);
    ReleaseImages::AppCheck app;
    app.text = "Talvo.app " + artifact.appVersion + " (" + built.bundleID + ", team " + built.team +
               ") is signed up to " + built.anchors.filename().string();
    app.run = [&](const fs::path& bundle) {
      auto code = CS::createStaticCode(bundle);
      auto requirement = CS::createRequirement(text);
      std::string detail;
      if (code.status != CS::success || requirement.status != CS::success ||
          CS::checkValidity(*code.value, 25, requirement.value, scratch.system(), &detail) !=
              CS::success) {
        throw std::runtime_error("the signature does not verify: " + detail);
      }
      auto metadata = InstallerCore::ApplicationMetadata::read(bundle);
      if (metadata.bundleID != built.bundleID) {
        throw std::runtime_error("its identifier is " + metadata.bundleID);
      }
      if (metadata.version != artifact.appVersion) {
        throw std::runtime_error("its version is " + metadata.version);
      }
    };
    if (!ReleaseFiles::checkDownload(found->second, artifact, log)) {
      ReleaseImages::notRun(found->second, artifact.arch, app, "the image is not there", log);
      continue;
    }
    ReleaseImages::check(found->second, artifact.arch, scratch.system(), app, log);
  }
  return log.failures() == 0;
}

}  // namespace ReleaseVerifier
