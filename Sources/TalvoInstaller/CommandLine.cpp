#include "TalvoInstaller/CommandLine.hpp"

namespace TalvoInstaller {

CommandLineRequest commandLineRequest(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--help") {
      return CommandLineRequest::help;
    }
    if (argument == "--version") {
      return CommandLineRequest::version;
    }
  }
  return CommandLineRequest::run;
}

std::string helpText() {
  return "Usage: TalvoInstaller\n"
         "Installs the current release of Talvo into the Applications folder and opens it;\n"
         "opens the installed copy when it is current. It takes no options.\n"
         "  --help     show this text and exit\n"
         "  --version  show the installer's version and exit\n";
}

std::string versionText() {
  return std::string("TalvoInstaller ") + TALVO_PROJECT_VERSION + "\n";
}

}  // namespace TalvoInstaller
