/*
 * Converts an InstallJob to JSON text and back. The system's fields are named once, in two
 * visitors that both directions share, and the lambda passed in decides whether a field is read or
 * written. The remaining keys are spelled out in both functions and have to stay in step.
 */
#include "Installation/InstallJob.hpp"

#include <nlohmann/json.hpp>

namespace InstallationTest {
namespace {

using Json = nlohmann::json;

// The system's paths by name, so that encoding and decoding list them once.
template <typename System, typename Visit>
void forEachPath(System& system, Visit visit) {
  // System is deduced as const when encoding and as mutable when decoding, so one list serves
  // both.
  visit("home", system.home);
  visit("applicationsDirectory", system.applicationsDirectory);
  visit("cachesDirectory", system.cachesDirectory);
  visit("volumesRoot", system.volumesRoot);
  visit("codeSigningAnchors", system.codeSigningAnchors);
}

template <typename System, typename Visit>
void forEachText(System& system, Visit visit) {
  visit("hdiutil", system.hdiutil);
  visit("ditto", system.ditto);
  visit("spctl", system.spctl);
  visit("sh", system.sh);
  visit("kill", system.kill);
  visit("sleep", system.sleep);
  visit("logger", system.logger);
  visit("osVersion", system.osVersion);
}

}  // namespace

std::string encodeJob(const InstallJob& job) {
  Json system = Json::object();
  forEachPath(job.system,
              [&](const char* name, const auto& path) { system[name] = path.string(); });
  forEachText(job.system, [&](const char* name, const auto& text) { system[name] = text; });
  const auto& config = job.config;
  // nlohmann::json makes an object of a braced list only when each element is a pair that starts
  // with a string; an entry of another shape would turn the list into an array.
  return Json{{"config",
               {{"installerVersion", config.installerVersion},
                {"channelURL", config.channelURL},
                {"offlineURL", config.offlineURL},
                {"allowedHosts", config.allowedHosts},
                {"macTeamID", config.macTeamID},
                {"bundleID", config.bundleID},
                {"windowsSignerSHA256", config.windowsSignerSHA256}}},
              {"system", system},
              {"image", job.image.string()},
              {"artifact", job.artifact},
              {"stopAfter", job.stopAfter},
              {"noExchange", job.noExchange},
              {"failFinalCheck", job.failFinalCheck}}
      .dump();
}

InstallJob decodeJob(const std::string& text) {
  const auto document = Json::parse(text);
  InstallJob job;
  // Config::decode takes text, so the parsed part is dumped again for it.
  job.config = InstallerCore::Config::decode(document.at("config").dump());
  const auto& system = document.at("system");
  forEachPath(job.system,
              [&](const char* name, auto& path) { path = system.at(name).get<std::string>(); });
  forEachText(job.system,
              [&](const char* name, auto& text) { text = system.at(name).get<std::string>(); });
  job.image = document.at("image").get<std::string>();
  job.artifact = document.at("artifact").get<InstallerCore::Artifact>();
  job.stopAfter = document.at("stopAfter").get<std::string>();
  // at() throws on a missing key, so the false that InstallJob declares is no fallback here: a new
  // field must be added to encodeJob as well.
  job.noExchange = document.at("noExchange").get<bool>();
  job.failFinalCheck = document.at("failFinalCheck").get<bool>();
  return job;
}

}  // namespace InstallationTest
