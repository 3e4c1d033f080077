/*
 * Attaches a disk image and tests what it holds: a single application, the caller's own check of
 * it, and the processor its executable is for. The steps share one attached volume and run in that
 * order, since the later ones need the bundle the earlier ones found. Helpers throw to fail a
 * check, with the message as the reason. Both public functions log the same four checks in the
 * same order.
 */
#include "ReleaseImages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

namespace ReleaseImages {
namespace {

namespace fs = std::filesystem;
namespace DiskImage = InstallerCore::InstallerDiskImage;

// The applications at the top of the volume: the installer takes Talvo.app, and anything else
// that looks like an application beside it would only confuse someone opening the image.
void holdsOneApplication(const fs::path& volume) {
  std::vector<std::string> applications;
  for (const auto& entry : fs::directory_iterator(volume)) {
    // Only the top level is listed, and the extension must match exactly; links with that
    // extension count as well.
    if (entry.path().extension() == ".app") {
      applications.push_back(entry.path().filename().string());
    }
  }
  if (applications.empty()) {
    throw std::runtime_error("the volume holds no Talvo.app");
  }
  if (applications.size() > 1) {
    std::string names;
    for (const auto& name : applications) {
      names += (names.empty() ? "" : ", ") + name;
    }
    throw std::runtime_error("the volume holds " + std::to_string(applications.size()) +
                             " applications (" + names + ")");
  }
  if (applications.front() != "Talvo.app") {
    throw std::runtime_error("the volume's application is " + applications.front() +
                             ", not Talvo.app");
  }
  // This looks at the entry itself, so a link to a folder is refused even though its target is
  // one.
  auto status = Platform::linkStatus(volume / "Talvo.app");
  if (!status || !status->isDirectory()) {
    throw std::runtime_error("Talvo.app on the volume is not a folder (a link?)");
  }
}

// The architectures of the executable, read as the install transaction reads them.
void holdsArchitecture(const fs::path& app, const std::string& arch) {
  auto executable = app / "Contents" / "MacOS" / "Talvo";
  auto fd = Platform::openNoFollow(executable, O_RDONLY);
  // A Mach-O file states its architectures at its very start, so the first 4 KiB are read and not
  // the whole executable.
  std::string header(4096, '\0');
  ssize_t count;
  do {
    count = ::pread(fd.get(), header.data(), header.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    Platform::throwFileError("Cannot read", executable);
  }
  // Cut to what was read, so a short file is not judged with zero padding after it.
  header.resize(static_cast<std::size_t>(count));
  auto architectures = InstallerCore::machOArchitectures(header);
  // Holding the architecture is enough: a universal file with arm64 and x64 slices passes for
  // either.
  if (!architectures.contains(arch)) {
    std::string found;
    for (const auto& name : architectures) {
      found += (found.empty() ? "" : ", ") + name;
    }
    throw std::runtime_error("Application architecture mismatch: Contents/MacOS/Talvo holds " +
                             (found.empty() ? std::string("no known architecture") : found));
  }
}

const char* const attachCheck = "attaches as the installer attaches it";
const char* const applicationCheck = "holds one application, Talvo.app";

std::string architectureCheck(const std::string& arch) {
  return "Talvo.app runs on " + arch;
}

}  // namespace

// Only the text of the application check is used here; its function is not called and may still be
// unset.
void notRun(const fs::path& image, const std::string& arch, const AppCheck& app,
            const std::string& why, CheckLog& log) {
  const std::string name = image.filename().string();
  log.notRun(name, attachCheck, why);
  log.notRun(name, applicationCheck, why);
  log.notRun(name, app.text, why);
  log.notRun(name, architectureCheck(arch), why);
}

bool check(const fs::path& image, const std::string& arch, const Platform::System& system,
           const AppCheck& app, CheckLog& log) {
  const std::string name = image.filename().string();
  // Filled inside the check below but declared outside it, so the volume stays attached for all
  // the later checks and is let go on every return.
  std::optional<DiskImage::AttachedVolume> attached;
  if (!log.run(name, attachCheck,
               [&] { attached.emplace(DiskImage::attach(image, system), system); })) {
    log.notRun(name, applicationCheck, "the image did not attach");
    log.notRun(name, app.text, "the image did not attach");
    log.notRun(name, architectureCheck(arch), "the image did not attach");
    return false;
  }
  if (!log.run(name, applicationCheck, [&] { holdsOneApplication(attached->path()); })) {
    log.notRun(name, app.text, "the image holds no Talvo.app to check");
    log.notRun(name, architectureCheck(arch), "the image holds no Talvo.app to check");
    return false;
  }
  // This path is good only while the volume is attached, so the caller's check must not keep it.
  const auto bundle = attached->path() / "Talvo.app";
  bool passed = true;
  // A check that could not be made counts against the result, but the architecture is still
  // tested, as it does not need what was missing.
  if (app.notRun) {
    log.notRun(name, app.text, *app.notRun);
    passed = false;
  } else {
    passed = log.run(name, app.text, [&] { app.run(bundle); });
  }
  // The run stands left of the && on purpose: the other way round, an earlier failure would skip
  // it and its line would be absent from the log.
  passed =
      log.run(name, architectureCheck(arch), [&] { holdsArchitecture(bundle, arch); }) && passed;
  return passed;
}

}  // namespace ReleaseImages
