/*
 * Drives the talvo-release tool to make a publisher and signed builds, lays out the directories
 * and platform files of a test host, and reads back JSON-lines logs. The constructor writes the
 * identity that later builds sign with, so a failure there throws before any release can be
 * requested. Finished release folders are remembered by version and minimum OS, and image lookups
 * go through the same cache. The log readers work line by line and return an empty list when the
 * log can't be opened.
 */
#include "support/SampleReleases.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "InstallerCore/Installation.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace TalvoTest {

namespace fs = std::filesystem;

namespace {

fs::path sampleBundle() {
  return fs::path(TALVO_OUTPUT_DIR) / "SampleApp" / "Talvo.app";
}

}  // namespace

SampleReleases::SampleReleases(fs::path directory, std::string teamID, std::string bundleID)
    : directory_(std::move(directory)), teamID_(std::move(teamID)), bundleID_(std::move(bundleID)) {
  fs::create_directories(directory_);
  auto made = runTool(toolPath("talvo-release"),
                      {"identity", "--team", teamID_, "--name", "Talvo Test Publisher", "--out",
                       (directory_ / "identity").string()});
  if (made.status != 0) {
    throw std::runtime_error("talvo-release identity failed: " + made.error);
  }
}

fs::path SampleReleases::release(const std::string& version, const std::string& minimumOS) {
  // Held while the tool runs, so concurrent callers asking for the same release build it once;
  // callers wanting other releases wait too. The mutex isn't recursive, so nothing below may call
  // release() again.
  const std::lock_guard guard(lock_);
  const std::string key = version + "/" + minimumOS;
  if (auto found = built_.find(key); found != built_.end()) {
    return found->second;
  }
  const fs::path out = directory_ / "releases" / (version + "-" + minimumOS);
  auto made = runTool(toolPath("talvo-release"),
                      {"build", "--app", sampleBundle().string(), "--version", version,
                       "--bundle-id", bundleID_, "--identity", (directory_ / "identity").string(),
                       "--out", out.string(), "--min-os", minimumOS});
  if (made.status != 0) {
    throw std::runtime_error("talvo-release build failed: " + made.error);
  }
  // Recorded only after a successful build, so a failed one is tried again on the next call.
  built_[key] = out;
  return out;
}

fs::path SampleReleases::image(const std::string& version) {
  // Uses the default minimum OS of 12.0, so a build made with another minimum lives in a different
  // folder and isn't found here. Version 1.2.0 gives Talvo-1.2.0-arm64.dmg on arm64 and
  // Talvo-1.2.0.dmg otherwise.
  const fs::path folder = release(version);
  const std::string suffix = InstallerCore::nativeArch() == "arm64" ? "-arm64" : "";
  return folder / ("Talvo-" + version + suffix + ".dmg");
}

Platform::System hostProfile(const fs::path& root, const fs::path& platformRoot,
                             const std::string& osVersion) {
  auto system = Platform::profileAt(root / "home", platformRoot, TALVO_TOOLS_DIR, osVersion);
  fs::create_directories(system.applicationsDirectory);
  fs::permissions(system.applicationsDirectory, fs::perms(0755));
  return system;
}

void preparePlatformRoot(const fs::path& platformRoot, const fs::path& anchor,
                         const std::string& productVersion) {
  fs::create_directories(platformRoot / "Volumes");
  // Overwriting lets the same root be prepared again with another anchor; without it the copy
  // throws when the file exists.
  fs::copy_file(anchor, platformRoot / "anchors.pem", fs::copy_options::overwrite_existing);
  writeFile(platformRoot / "SystemVersion.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>ProductVersion</key><string>" +
                productVersion + "</string></dict></plist>\n");
}

std::vector<std::string> sampleLaunches(const fs::path& home, const fs::path& below) {
  std::vector<std::string> versions;
  std::ifstream log(home / ".talvo-sample" / "launches.jsonl");
  // The trailing slash keeps a sibling out: below /a/b, /a/b/x matches but /a/bc/x doesn't.
  const std::string prefix = below.string() + "/";
  for (std::string line; std::getline(log, line);) {
    // With exceptions off, a bad line parses to a discarded value, which fails the is_object test
    // and is skipped.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("executable", "").rfind(prefix, 0) == 0) {
      versions.push_back(record.value("version", ""));
    }
  }
  return versions;
}

std::vector<std::string> loggedEvents(const fs::path& eventLog) {
  std::vector<std::string> events;
  std::ifstream log(eventLog);
  for (std::string line; std::getline(log, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    // Each line yields exactly one entry, malformed ones included, so positions in the result
    // match line numbers in the log.
    events.push_back(record.is_object() ? record.value("event", "?") : "<malformed>");
  }
  return events;
}

std::vector<std::string> loggedErrors(const fs::path& eventLog) {
  std::vector<std::string> errors;
  std::ifstream log(eventLog);
  for (std::string line; std::getline(log, line);) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    // Lines without an error are dropped, so positions here don't line up with those from
    // loggedEvents.
    if (record.is_object() && record.contains("error")) {
      errors.push_back(record["error"].is_string() ? record["error"].get<std::string>()
                                                   : "<not a string>");
    }
  }
  return errors;
}

}  // namespace TalvoTest
