// A process that runs one installation as the installer does, termination signals included:
// they are blocked before any thread starts and taken by the listener, whose answer is to end
// the process. It stops after one step of the transaction and waits there for a line on its
// standard input, so that a test can send it a signal at exactly that point.
//
//   signalled-install REQUEST.json
//
// The request names the host (home, platform root, tools folder, system version, Applications
// folder), the configuration's team and bundle identifiers, the image and its artifact, the step
// to stop after ("stopAfter"), the step that then fails ("failAfter", none when absent), which
// makes the transaction roll back, and whether the file system refuses to exchange names
// ("noExchange"), so that the swap takes its two renames. Prints "reached STEP" when it stops, then
// "installed" or "failed: MESSAGE", and ends only once its standard input is closed (exit 0 or 1):
// a signal that waited for the swap therefore always ends it, never the end of main() racing the
// listener.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Installation/StepHook.hpp"
#include "InstallerCore/Installation.hpp"
#include "Platform/System.hpp"
#include "Platform/Termination.hpp"
#include "support/TemporaryDirectory.hpp"

int main(int argc, char** argv) {
  Platform::TerminationSignals::block();
  if (argc != 2) {
    std::fputs("usage: signalled-install REQUEST.json\n", stderr);
    return 2;
  }
  const Platform::TerminationSignals::Listener listener(
      [](int signal) { Platform::TerminationSignals::endProcess(signal); });
  int status = 0;
  try {
    const auto request = nlohmann::json::parse(TalvoTest::readFile(argv[1]));
    Platform::System system = Platform::profileAt(
        request.at("home").get<std::string>(), request.at("platformRoot").get<std::string>(),
        request.at("toolsDirectory").get<std::string>(), request.at("osVersion"));
    system.applicationsDirectory = request.at("applications").get<std::string>();
    InstallerCore::Config config;
    config.installerVersion = "1.0.0";
    config.channelURL = "https://releases.example.com/latest-mac.yml";
    config.offlineURL = "https://releases.example.com/Talvo.dmg";
    config.allowedHosts = {"releases.example.com"};
    config.macTeamID = request.at("teamID");
    config.bundleID = request.at("bundleID");
    const auto artifact = request.at("artifact").get<InstallerCore::Artifact>();
    const std::string stopAfter = request.at("stopAfter");
    const std::string failAfter = request.value("failAfter", "");
    if (request.value("noExchange", false)) {
      InstallationTest::onFileStep([](Platform::Testing::FileStep step,
                                      const std::filesystem::path&, const std::filesystem::path&) {
        return step == Platform::Testing::FileStep::exchanged ? EINVAL : 0;
      });
    }

    InstallationTest::onInstallStep([&](std::string_view step) {
      if (step == stopAfter) {
        std::cout << "reached " << step << std::endl;
        std::string line;
        std::getline(std::cin, line);
      }
      if (step == failAfter) {
        throw std::runtime_error("the step failed");
      }
    });
    InstallerCore::Installation(config, system)
        .install(request.at("image").get<std::string>(), artifact, system.applicationsDirectory,
                 nullptr);
    std::cout << "installed" << std::endl;
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << std::endl;
    status = 1;
  }
  for (std::string rest; std::getline(std::cin, rest);) {
  }
  return status;
}
