#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "CheckLog.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

// The checks of a release's disk image that need it attached.
namespace ReleaseImages {

// The check of the application on the image, by its line's text. It is reported as not run,
// for the reason given, when what it needs is missing (trusted roots, say).
struct AppCheck {
  std::string text;
  std::function<void(const std::filesystem::path& app)> run;
  std::optional<std::string> notRun;
};

// Attaches `image` as the installer does, checks that it holds one application, Talvo.app (not
// a link), makes `app` on it, checks that its executable holds the architecture `arch`, and
// detaches the image again. Every check that cannot be made after an earlier one failed is
// reported as not run, so that an image always has the same checks. Returns whether all passed.
bool check(const std::filesystem::path& image, const std::string& arch,
           const Platform::System& system, const AppCheck& app, CheckLog& log);

// Reports every check of `check` as not run, for an image that is not there to attach.
void notRun(const std::filesystem::path& image, const std::string& arch, const AppCheck& app,
            const std::string& why, CheckLog& log);

}  // namespace ReleaseImages
