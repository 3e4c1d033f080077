/*
 * Turns the arguments into one request and builds the text that answers it, leaving the printing
 * to the caller.
 */
#include "TalvoInstaller/CommandLine.hpp"

#include "InstallerCore/BuildConfig.hpp"

namespace TalvoInstaller {

CommandLineRequest commandLineRequest(const std::vector<std::string>& arguments) {
  // The first match ends the loop, so "--version --help" gives version. Only whole arguments
  // match: "-h" or "--help=1" leads to run.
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
         "Installs the current release of Talvo into the Applications folder and opens it.\n"
         "When a trusted copy of Talvo is installed already, it opens that copy instead,\n"
         "whatever its version: an installed copy is replaced only to finish an\n"
         "installation begun earlier. It takes no options.\n"
         "  --help     show this text and exit\n"
         "  --version  show the installer's version and exit\n";
}

std::string versionText() {
  // A build for a staging release server says so, so that it is never taken for production.
  const char* kind = InstallerCore::BuildConfig::stagingTransport() ? " staging" : "";
  // The suffix brings its own leading space, so an empty one leaves no gap before the line break.
  return std::string("TalvoInstaller ") + TALVO_PROJECT_VERSION + kind + "\n";
}

}  // namespace TalvoInstaller
