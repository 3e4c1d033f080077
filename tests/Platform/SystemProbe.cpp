// Prints this process's view of the host as an XML property list, for the platform tests to
// check the profile under environments of their own.
#include <iostream>
#include <string_view>

#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/System.hpp"

namespace {

void addProfile(Platform::PropertyList::Dictionary& facts) {
  const auto& system = Platform::System::current();
  facts.insert({
      {"home", system.home.string()},
      {"applicationsDirectory", system.applicationsDirectory.string()},
      {"cachesDirectory", system.cachesDirectory.string()},
      {"volumesRoot", system.volumesRoot.string()},
      {"codeSigningAnchors", system.codeSigningAnchors.string()},
      {"hdiutil", system.hdiutil},
      {"ditto", system.ditto},
      {"spctl", system.spctl},
      {"sh", system.sh},
      {"kill", system.kill},
      {"sleep", system.sleep},
      {"logger", system.logger},
      {"osVersion", system.osVersion},
  });
}

}  // namespace

// With --process-only the host profile is not read, so that nothing is created in the home.
int main(int argc, char** argv) {
  Platform::PropertyList::Dictionary facts{
      {"platformRoot", Platform::platformRoot().string()},
      {"homeDirectory", Platform::homeDirectory().string()},
  };
  if (argc < 2 || std::string_view(argv[1]) != "--process-only") {
    addProfile(facts);
  }
  Platform::PropertyList::Array languages;
  for (const auto& language : Platform::preferredLanguages()) {
    languages.emplace_back(language);
  }
  facts.emplace("preferredLanguages", std::move(languages));
  if (auto bundle = Platform::mainBundle()) {
    facts.emplace("mainBundle", bundle->string());
  }
  if (auto resources = Platform::mainBundleResources()) {
    facts.emplace("mainBundleResources", resources->string());
  }
  std::cout << Platform::PropertyList(std::move(facts)).xml();
  return 0;
}
