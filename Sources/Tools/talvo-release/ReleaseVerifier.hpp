#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "CheckLog.hpp"

// Checks of a release folder (latest-mac.yml and the disk images it names) made with the
// installer's own code, so that a release the installer would refuse never reaches users.
namespace ReleaseVerifier {

struct Request {
  std::filesystem::path folder;
  std::filesystem::path configuration;  // the installer's configuration document (JSON)
  // PEM roots to trust; else anchors.pem of the platform root, as the installer's system has.
  std::optional<std::filesystem::path> anchors;
  std::filesystem::path toolsDirectory;  // where hdiutil and spctl are
};

// Checks the folder as the installer built for the configuration will check what it downloads:
// the feed under the configuration's URL policy, each image's size and SHA-512, and the
// application on each image (one Talvo.app, its signature under the configured requirement,
// identifier, version, minimum system version, the system policy and the architecture).
// Reports every check to `log`; returns whether all of them passed.
bool verify(const Request& request, CheckLog& log);

// What talvo-release build wrote, before it is published.
struct Built {
  std::filesystem::path feed;
  std::map<std::string, std::filesystem::path> images;  // the feed's file names -> their files
  std::string bundleID, team;
  std::filesystem::path anchors;  // the identity's root, else the roots this host trusts
  std::filesystem::path toolsDirectory;
};

// The checks that need no configuration: the feed reads, each image has its stated size and
// SHA-512, attaches and holds one Talvo.app signed for the identifier by the team up to the
// anchors, with the release's version and the image's architecture.
bool verifyBuilt(const Built& built, CheckLog& log);

}  // namespace ReleaseVerifier
