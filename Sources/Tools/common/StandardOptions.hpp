#pragma once

#include <optional>
#include <string_view>

namespace ToolOptions {

// Answers a first argument of "--help" (the usage, on standard output) or "--version" (the tool's
// name and the project's version, on standard output). Returns the exit status 0 when it
// answered, nothing when the arguments ask for something else and the tool goes on.
std::optional<int> answerStandardOption(int argc, char** argv, std::string_view name,
                                        std::string_view usage);

}  // namespace ToolOptions
