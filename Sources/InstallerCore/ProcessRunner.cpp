#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Process.hpp"
#include "Platform/TrustedProgram.hpp"

namespace InstallerCore {
namespace {

// The last component of a path as a file manager names it: "/usr/bin/hdiutil" -> "hdiutil";
// trailing slashes do not count.
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  auto slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

std::string run(const std::string& executable, const std::vector<std::string>& arguments) {
  Platform::ProcessOptions options;
  options.output = Platform::StandardStream::pipe;
  // The tool's diagnostics go straight to our own standard error; they are not captured.
  options.error = Platform::StandardStream::inherit;
  // Nothing that another account could have planted or changed is run.
  Platform::requireTrustedProgram(executable);
  Platform::Process process(executable, arguments, options);
  // Read to the end before waiting: a tool that fills the pipe would otherwise never exit.
  std::string output = process.readOutput();
  auto termination = process.wait();
  if (termination.status != 0) {
    throw InstallerError("System verification or installation failed (" +
                         lastPathComponent(executable) + ": " + std::to_string(termination.status) +
                         ")");
  }
  return output;
}

}  // namespace InstallerCore
