#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerCore/ErrorDescription.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/Process.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/TrustedProgram.hpp"

namespace InstallerCore::InstallerDiskImage {
namespace {

constexpr const char* ejectionDeferred = "Installer disk image ejection deferred: %@";
constexpr const char* scriptName = "talvo-installer-eject";

// The folder under which the system mounts volumes, as a prefix ending in "/"; empty when the
// profile names none, so that nothing can be taken for a volume.
std::string volumesPrefix(const Platform::System& system) {
  if (system.volumesRoot.empty()) {
    return {};
  }
  std::string prefix = system.volumesRoot.lexically_normal().string();
  if (prefix.back() != '/') {
    prefix.push_back('/');
  }
  return prefix;
}

bool isBelow(std::string_view path, std::string_view prefix) {
  return !prefix.empty() && path.starts_with(prefix);
}

// A tool's path as a shell word: as it is when it holds only characters the shell never
// interprets, else in single quotes (a quote inside written as '\'').
std::string shellWord(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '.' || c == '_' || c == '-';
    plain = plain && safe;
  }
  if (plain) {
    return std::string(path);
  }
  std::string word = "'";
  for (char c : path) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

// The information tool's output, or none when it exits unsuccessfully (then nothing is attached
// that we could know of, and there is nothing to report).
std::optional<std::string> attachedImages(const Platform::System& system) {
  Platform::ProcessOptions options;
  options.output = Platform::StandardStream::pipe;
  options.error = Platform::StandardStream::nullDevice;
  Platform::requireTrustedProgram(system.hdiutil);
  Platform::Process tool(system.hdiutil, {"info", "-plist"}, options);
  std::string output = tool.readOutput();
  auto termination = tool.wait();
  if (termination.reason != Platform::Termination::Reason::exit || termination.status != 0) {
    return std::nullopt;
  }
  return output;
}

}  // namespace

std::optional<std::string> containingMount(const Platform::PropertyList& information,
                                           const std::filesystem::path& bundle,
                                           const Platform::System& system) {
  const std::string path = bundle.lexically_normal().string();
  const std::string volumes = volumesPrefix(system);
  if (!isBelow(path, volumes)) {
    return std::nullopt;
  }
  for (const std::string& mountPoint : Platform::DiskImageInfo::attachedMountPoints(information)) {
    // The "/" keeps /Volumes/Setup from claiming a bundle on /Volumes/Setup 2.
    if (isBelow(mountPoint, volumes) && isBelow(path, mountPoint + "/")) {
      return mountPoint;
    }
  }
  return std::nullopt;
}

void detachLeftovers(const std::filesystem::path& cache, const Platform::System& system) noexcept {
  // Best effort: a volume left attached costs a mount, never the installation that follows.
  try {
    auto output = attachedImages(system);
    if (!output) {
      return;
    }
    const auto information = Platform::PropertyList::parse(*output);
    const auto* images = Platform::DiskImageInfo::images(information);
    if (!images) {
      return;
    }
    // The tool names each image by its real path.
    std::error_code error;
    auto ownCache = std::filesystem::canonical(cache, error);
    if (error) {
      ownCache = cache.lexically_normal();
    }
    const std::string volumes = volumesPrefix(system);
    for (const auto& image : *images) {
      const auto* path = image.string("image-path");
      const auto mountPoints = Platform::DiskImageInfo::mountPoints(image);
      if (!path || !mountPoints ||
          std::filesystem::path(*path).lexically_normal().parent_path() != ownCache) {
        continue;
      }
      for (const std::string& mountPoint : *mountPoints) {
        if (isBelow(mountPoint, volumes)) {
          detach(mountPoint, system);
        }
      }
    }
  } catch (...) {
    Platform::systemLog("Installer: unable to detach image: %@",
                        describe(std::current_exception()));
  }
}

std::string ejectionScript(const Platform::System& system) {
  const std::string kill = shellWord(system.kill), sleep = shellWord(system.sleep),
                    hdiutil = shellWord(system.hdiutil), logger = shellWord(system.logger);
  // Waits up to ten probes for the process in $1 to go, then tries three times to detach the
  // volume in $2. Both arrive as positional parameters only, so no name can change the script.
  return "count=0\n"
         "while " +
         kill +
         " -0 \"$1\" 2>/dev/null; do\n"
         "  count=$((count + 1))\n"
         "  [ \"$count\" -ge 10 ] && exit 0\n"
         "  " +
         sleep +
         " 1\n"
         "done\n"
         "count=0\n"
         "while [ \"$count\" -lt 3 ]; do\n"
         "  " +
         hdiutil +
         " detach \"$2\" >/dev/null 2>&1 && exit 0\n"
         "  count=$((count + 1))\n"
         "  " +
         sleep +
         " 1\n"
         "done\n" +
         logger +
         " -t TalvoInstaller 'Installer disk image ejection deferred: volume busy or "
         "unavailable'";
}

void scheduleEjection(const std::filesystem::path& bundle,
                      const Platform::System& system) noexcept {
  // Best effort: an image left attached costs the user one click in the file browser, so no
  // failure here may keep the installer from quitting.
  try {
    if (!isBelow(bundle.string(), volumesPrefix(system))) {
      return;
    }
    auto output = attachedImages(system);
    if (!output) {
      return;
    }
    auto information = Platform::PropertyList::parse(*output);
    if (!information.dictionary()) {
      return;
    }
    auto mountPoint = containingMount(information, bundle, system);
    if (!mountPoint) {
      return;
    }
    // The script runs these later, on its own: each is checked now, and none runs otherwise.
    for (const auto* program :
         {&system.sh, &system.hdiutil, &system.kill, &system.sleep, &system.logger}) {
      Platform::requireTrustedProgram(*program);
    }
    Platform::ProcessOptions options;
    options.input = Platform::StandardStream::nullDevice;
    options.output = Platform::StandardStream::nullDevice;
    options.error = Platform::StandardStream::nullDevice;
    options.workingDirectory = "/";
    // Its own session, so that the script outlives the installer and its terminal.
    options.newSession = true;
    Platform::Process script(system.sh,
                             {"-c", ejectionScript(system), scriptName,
                              std::to_string(Platform::processIdentifier()), *mountPoint},
                             options);
    script.detach();
  } catch (...) {
    Platform::systemLog(ejectionDeferred, describe(std::current_exception()));
  }
}

}  // namespace InstallerCore::InstallerDiskImage
