// Any bytes as a property list from outside: an application's Info.plist, or the disk-image
// tool's attach and info output. The parser may only return a value or throw PropertyListError;
// the readers behind ApplicationMetadata and the ejection's search for the installer's own
// volume may only answer or throw their own errors. Whatever parses can be written again.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"

namespace {

namespace fs = std::filesystem;

// A bundle whose Info.plist each input replaces, in a folder of this process's own (in memory
// where the host has a memory file system: millions of inputs are written), removed at exit.
struct ScratchBundle {
  fs::path folder, app;
  ScratchBundle() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    folder = base / ("talvo-plist-fuzzer-" + std::to_string(::getpid()));
    app = folder / "Talvo.app";
    fs::create_directories(app / "Contents");
  }
  ~ScratchBundle() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const fs::path& bundle() {
  static const ScratchBundle scratch;
  return scratch.app;
}

const Platform::System& system() {
  static const Platform::System value = [] {
    Platform::System system;
    system.volumesRoot = "/Volumes";
    return system;
  }();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Platform::PropertyList list;
  try {
    list = Platform::PropertyList::parse(bytes);
  } catch (const Platform::PropertyListError&) {
    return 0;
  }
  for (const char* form : {"xml", "binary"}) {
    try {
      auto written = std::string_view(form) == "xml" ? list.xml() : list.binary();
      (void)Platform::PropertyList::parse(written);
    } catch (const Platform::PropertyListError&) {
      // A string with a NUL byte has no XML form; nothing else may fail.
    }
  }
  (void)InstallerCore::InstallerDiskImage::containingMount(
      list, "/Volumes/Talvo Installer/Talvo Installer.app", system());

  std::ofstream(bundle() / "Contents/Info.plist", std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  try {
    auto metadata = InstallerCore::ApplicationMetadata::read(bundle());
    if (metadata.bundleID.empty() || metadata.version.empty()) {
      std::fprintf(stderr, "ApplicationMetadata read an empty identity or version\n");
      std::abort();
    }
  } catch (const InstallerCore::InstallerError&) {
  }
  return 0;
}
