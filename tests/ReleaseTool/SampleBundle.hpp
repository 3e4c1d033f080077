#pragma once

#include <filesystem>
#include <string>

namespace TalvoTest {

// An Info.plist naming the executable Talvo, with the given identifier and short version.
std::string infoPlist(const std::string& identifier, const std::string& version);

// An unsigned application bundle DIRECTORY/Talvo.app whose executable is a real program of this
// machine, with a resource, a link and a nested framework.
std::filesystem::path makeApp(const std::filesystem::path& directory);

}  // namespace TalvoTest
