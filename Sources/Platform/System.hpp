#pragma once

#include <filesystem>
#include <string>

namespace Platform {

// The host profile: where the system keeps applications, caches and mounted volumes, the
// absolute paths of the system tools, and the running system's version. A plain value:
// production code uses current(); tests build their own and pass it in.
struct System {
  std::filesystem::path home, applicationsDirectory, cachesDirectory, volumesRoot;
  std::filesystem::path codeSigningAnchors;
  std::string hdiutil, ditto, spctl, sh, kill, sleep, logger;  // absolute paths
  std::string osVersion;                                       // major.minor.patch

  // The running host's profile, read once per process. On Linux the Applications folder is
  // created (0755) when missing, as a macOS system always has one.
  static const System& current();
};

// A host profile laid out as the Linux one is, around the given folders: the Applications folder
// and caches in `home`, volumes and anchors in `platformRoot`, the stand-in tools from
// `toolsDirectory` and the standard shell tools. Creates nothing; callers change what differs.
System profileAt(const std::filesystem::path& home, const std::filesystem::path& platformRoot,
                 const std::filesystem::path& toolsDirectory, std::string osVersion);

// The stand-in operating system's own state: $TALVO_PLATFORM_ROOT when set, else
// ~/.local/share/talvo-platform. Holds anchors.pem, SystemVersion.plist, Volumes/ and
// hdiutil-state.plist.
std::filesystem::path platformRoot();

// Where the stand-in system tools (hdiutil, ditto, spctl, ...) may be: installed with the
// stand-in system, as /usr/bin/hdiutil is on the real one, and in the build tree.
struct ToolPlaces {
  std::filesystem::path buildTree;       // the build directory
  std::filesystem::path buildTools;      // <build>/bin
  std::filesystem::path installedTools;  // <prefix>/libexec/talvo-platform
};

// The folder of the stand-in system tools for the program at `executable`: the build tree's
// when the program lies inside the build tree; otherwise the installed one when it holds the
// tools, else the build tree's (a build-tree program copied elsewhere, as onto a disk image).
// Never the program's own folder: a program started from its disk image has nothing beside it
// that it may trust.
std::filesystem::path systemToolsDirectory(const ToolPlaces& places,
                                           const std::filesystem::path& executable);

// "15.1" -> "15.1.0": always three dot-separated parts, missing ones as 0. Text that is not a
// dotted run of decimal numbers is returned unchanged, so that later version checks refuse it.
std::string normalizedSystemVersion(const std::string& version);

}  // namespace Platform
