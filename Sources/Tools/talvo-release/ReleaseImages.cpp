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
  auto status = Platform::linkStatus(volume / "Talvo.app");
  if (!status || !status->isDirectory()) {
    throw std::runtime_error("Talvo.app on the volume is not a folder (a link?)");
  }
}

// The architectures of the executable, read as the install transaction reads them.
void holdsArchitecture(const fs::path& app, const std::string& arch) {
  auto executable = app / "Contents" / "MacOS" / "Talvo";
  auto fd = Platform::openNoFollow(executable, O_RDONLY);
  std::string header(4096, '\0');
  ssize_t count;
  do {
    count = ::pread(fd.get(), header.data(), header.size(), 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    Platform::throwFileError("Cannot read", executable);
  }
  header.resize(static_cast<std::size_t>(count));
  auto architectures = InstallerCore::machOArchitectures(header);
  if (!architectures.contains(arch)) {
    std::string found;
    for (const auto& name : architectures) {
      found += (found.empty() ? "" : ", ") + name;
    }
    throw std::runtime_error("Application architecture mismatch: Contents/MacOS/Talvo holds " +
                             (found.empty() ? std::string("no known architecture") : found));
  }
}

}  // namespace

bool check(const fs::path& image, const InstallerCore::Artifact& artifact,
           const Platform::System& system, const std::string& appCheck,
           const std::function<void(const fs::path& app)>& checkApp, CheckLog& log) {
  const std::string name = image.filename().string();
  std::optional<DiskImage::AttachedVolume> attached;
  if (!log.run(name, "attaches as the installer attaches it",
               [&] { attached.emplace(DiskImage::attach(image, system), system); })) {
    return false;
  }
  if (!log.run(name, "holds one application, Talvo.app",
               [&] { holdsOneApplication(attached->path()); })) {
    return false;
  }
  const auto app = attached->path() / "Talvo.app";
  bool passed = log.run(name, appCheck, [&] { checkApp(app); });
  passed = log.run(name, "Talvo.app runs on " + artifact.arch, [&] {
    holdsArchitecture(app, artifact.arch);
  }) && passed;
  return passed;
}

}  // namespace ReleaseImages
