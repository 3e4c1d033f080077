// spctl: the system's assessment of an application.
//   spctl --assess --type execute BUNDLE
// Exit status: 0 accepted; 3 rejected; 2 bad usage.

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SystemPolicy.hpp"
#include "StandardOptions.hpp"

namespace {

constexpr const char* help =
    "usage: spctl --assess --type execute BUNDLE\n"
    "\n"
    "Assesses whether the system lets BUNDLE run: its signature is valid (strict, nested code,\n"
    "all architectures) and was made by a \"Developer ID Application\" certificate, naming its\n"
    "team in the subject OU, that chains to anchors.pem in the platform root\n"
    "($TALVO_PLATFORM_ROOT, else ~/.local/share/talvo-platform).\n"
    "\n"
    "Exit status: 0 accepted, 3 rejected, 2 bad usage.\n";

// Kept apart so that a script can tell a refused application from a command line that was never
// assessed.
constexpr int rejected = 3;
constexpr int badUsage = 2;

// Returns the status as well as printing, so that main() can report and leave in one statement.
int usage(const std::string& message) {
  std::cerr << "spctl: " << message << " (usage: spctl --assess --type execute BUNDLE)\n";
  return badUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "spctl", help)) {
    return *answered;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool assess = false;
  std::optional<std::string> type;
  std::optional<std::filesystem::path> bundle;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--assess") {
      assess = true;
    } else if (argument == "--type") {
      // A second --type is refused even when it repeats the same value, as `type` is already set.
      if (i + 1 >= arguments.size() || type) {
        return usage("--type needs one value");
      }
      type = arguments[++i];
    } else if (!argument.empty() && argument[0] == '-') {
      return usage("unknown option " + argument);
    } else if (bundle) {
      return usage("only one path may be given");
    } else {
      bundle = argument;
    }
  }
  if (!assess) {
    return usage("only --assess is supported");
  }
  // A missing --type counts as "execute". The branch is entered only when another type was given,
  // so `type` holds a value when it is read for the message.
  if (type.value_or("execute") != "execute") {
    return usage("unsupported assessment type " + *type);
  }
  // An empty argument does set `bundle`, to an empty path, so both cases are tested.
  if (!bundle || bundle->empty()) {
    return usage("no path given");
  }
  auto assessment = Platform::SystemPolicy::assessExecution(*bundle);
  if (!assessment.accepted) {
    // The reason goes to standard error; an accepted bundle prints nothing here and is told by the
    // exit status alone.
    std::cerr << bundle->string() << ": rejected (" << assessment.reason << ")\n";
    return rejected;
  }
  return 0;
}
