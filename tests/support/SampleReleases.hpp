#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/System.hpp"

namespace TalvoTest {

// A throw-away publisher and signed releases of the sample application (<build>/SampleApp/
// Talvo.app), made with talvo-release as a publisher would.
class SampleReleases {
 public:
  // Makes the publisher in `directory`/identity; releases go below `directory`/releases.
  SampleReleases(std::filesystem::path directory, std::string teamID, std::string bundleID);

  const std::string& teamID() const { return teamID_; }
  const std::string& bundleID() const { return bundleID_; }
  // The publisher's root certificate: the anchor a host must trust.
  std::filesystem::path anchor() const { return directory_ / "identity" / "root.pem"; }

  // The folder of release `version` (latest-mac.yml beside its two images), built on first use.
  std::filesystem::path release(const std::string& version, const std::string& minimumOS = "12.0");
  // The image of `version` for this machine's architecture, and its name in the feed.
  std::filesystem::path image(const std::string& version);

 private:
  std::filesystem::path directory_;
  std::string teamID_, bundleID_;
  std::mutex lock_;
  std::map<std::string, std::filesystem::path> built_;
};

// A host profile whose home, Applications folder and caches are inside `root`, with the
// platform's volumes and anchors under `platformRoot` and the build's tools.
Platform::System hostProfile(const std::filesystem::path& root,
                             const std::filesystem::path& platformRoot,
                             const std::string& osVersion = "15.0.0");

// Writes the platform root's SystemVersion.plist and its anchors (a copy of `anchor`).
void preparePlatformRoot(const std::filesystem::path& platformRoot,
                         const std::filesystem::path& anchor,
                         const std::string& productVersion = "15.0");

// The launches that the sample application recorded in `home`/.talvo-sample/launches.jsonl
// whose executable lies below `below`: each record's version, in order.
std::vector<std::string> sampleLaunches(const std::filesystem::path& home,
                                        const std::filesystem::path& below);

// The "event" of each line of an event log, in order (empty when there is no log).
std::vector<std::string> loggedEvents(const std::filesystem::path& eventLog);

// The "error" of each record in the event log that has one, in order.
std::vector<std::string> loggedErrors(const std::filesystem::path& eventLog);

}  // namespace TalvoTest
