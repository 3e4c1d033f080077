#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "CheckLog.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/System.hpp"

// The checks of a release's disk image that need it attached.
namespace ReleaseImages {

// Attaches `image` as the installer does, checks that it holds one application, Talvo.app (not
// a link), runs `checkApp` on it as the check named `appCheck`, checks that its executable
// holds the artifact's architecture, and detaches the image again. Returns whether all passed.
bool check(const std::filesystem::path& image, const InstallerCore::Artifact& artifact,
           const Platform::System& system, const std::string& appCheck,
           const std::function<void(const std::filesystem::path& app)>& checkApp, CheckLog& log);

}  // namespace ReleaseImages
