#pragma once

#include <string>
#include <vector>

namespace TalvoInstaller {

// The installer takes no options; it answers only the two questions that every program answers.
enum class CommandLineRequest { run, help, version };

// "--help" or "--version" among the arguments (the first of them wins); any other argument is
// ignored.
CommandLineRequest commandLineRequest(const std::vector<std::string>& arguments);

// The texts printed for them, each ending in a line break. The version of a build with a staging
// transport compiled in ends in " staging".
std::string helpText();
std::string versionText();

}  // namespace TalvoInstaller
