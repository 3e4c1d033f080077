// Generates the application and times the install transaction for bench/install. Every mode
// prints "key=value" lines.
//   talvo-install-bench generate APP TOTAL_MIB FILES VERSION BUNDLE_ID
//       writes APP (a Talvo.app folder): Info.plist, Contents/MacOS/Talvo left for lipo, and
//       FILES resource files of random content in nested folders, TOTAL_MIB in all
//   talvo-install-bench install DMG SHA512 VERSION INSTALLED_BYTES APPLICATIONS PLATFORM_ROOT TOOLS
//       runs Installation::install and reports the time from "verifying" to the returned target
//   talvo-install-bench arch            (this machine's architecture name)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB (VmRSS: now, VmHWM: the peak so far).
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The largest resident size of any waited-for child (the tools), in KiB.
long childrenPeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

void writeFile(const fs::path& file, const std::string& bytes, unsigned mode = 0644) {
  fs::create_directories(file.parent_path());
  auto fd = Platform::openNoFollow(file, O_WRONLY | O_CREAT | O_TRUNC, mode);
  Platform::writeAll(fd.get(), bytes, file);
}

// File sizes as an application has them: most small, a few large, summing to `total`.
std::vector<std::int64_t> fileSizes(std::int64_t total, int count, std::mt19937_64& random) {
  std::lognormal_distribution<double> shape(0.0, 1.6);
  std::vector<double> weights(static_cast<std::size_t>(count));
  double sum = 0;
  for (auto& weight : weights) {
    weight = shape(random);
    sum += weight;
  }
  std::vector<std::int64_t> sizes;
  std::int64_t assigned = 0;
  for (std::size_t index = 0; index < weights.size(); ++index) {
    auto size = index + 1 == weights.size()
                    ? total - assigned
                    : static_cast<std::int64_t>(static_cast<double>(total) * weights[index] / sum);
    sizes.push_back(std::max<std::int64_t>(size, 0));
    assigned += sizes.back();
  }
  return sizes;
}

int generate(char** argv) {
  const fs::path app = argv[2];
  const std::int64_t total = std::stoll(argv[3]) * 1024 * 1024;
  const int count = std::stoi(argv[4]);
  Platform::PropertyList::Dictionary info{{"CFBundleExecutable", "Talvo"},
                                          {"CFBundleIdentifier", std::string(argv[6])},
                                          {"CFBundleShortVersionString", std::string(argv[5])},
                                          {"CFBundleVersion", std::string(argv[5])},
                                          {"LSMinimumSystemVersion", "12.0"}};
  writeFile(app / "Contents" / "Info.plist", Platform::PropertyList(info).xml());

  std::mt19937_64 random(20261218);
  std::string block(1 << 20, '\0');
  auto fill = [&](std::string& bytes) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.begin() + static_cast<long>(i));
    }
  };
  std::int64_t written = 0;
  int index = 0;
  for (auto size : fileSizes(total, count, random)) {
    // Folders of about 40 files, two levels deep, as frameworks and resources nest.
    const auto folder = app / "Contents" / "Resources" / ("group" + std::to_string(index / 400)) /
                        ("set" + std::to_string(index / 40));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    fill(bytes);
    writeFile(folder / ("resource" + std::to_string(index) + ".bin"), bytes);
    written += size;
    ++index;
  }
  std::cout << "files=" << index << "\nbytes=" << written << "\n";
  return 0;
}

Platform::System benchSystem(const fs::path& applications, const fs::path& root,
                             const fs::path& tools) {
  auto system =
      Platform::profileAt(std::getenv("HOME") ? std::getenv("HOME") : "/", root, tools, "15.0.0");
  system.applicationsDirectory = applications;
  return system;
}

int install(char** argv) {
  InstallerCore::Artifact artifact;
  artifact.platform = "mac";
  artifact.arch = InstallerCore::nativeArch();
  artifact.appVersion = argv[4];
  artifact.minOSVersion = "12.0";
  artifact.sha512 = argv[3];
  artifact.installedSizeBytes = std::stoll(argv[5]);
  const fs::path dmg = argv[2];
  artifact.sizeBytes = static_cast<std::int64_t>(fs::file_size(dmg));
  const fs::path applications = argv[6];
  InstallerCore::Installation installation(
      InstallerCore::Config::decode(InstallerCore::BuildConfig::json()),
      benchSystem(applications, fs::canonical(argv[7]), fs::canonical(argv[8])));

  std::optional<Clock::time_point> verifying;
  const long idle = statusKiB("VmRSS");
  auto target = installation.install(
      dmg, artifact, applications, [&](InstallerCore::InstallerMessage message) {
        if (message == InstallerCore::InstallerMessage::verifying && !verifying) {
          verifying = Clock::now();
        }
      });
  const auto done = Clock::now();
  if (!verifying) {
    std::cerr << "talvo-install-bench: install returned without verifying (already installed?)\n";
    return 1;
  }
  std::cout << "seconds=" << std::chrono::duration<double>(done - *verifying).count()
            << "\ntarget=" << target.string() << "\nidle_rss_kib=" << idle
            << "\npeak_rss_kib=" << statusKiB("VmHWM")
            << "\ntools_peak_rss_kib=" << childrenPeakKiB() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "generate" && argc == 7) {
      return generate(argv);
    }
    if (mode == "install" && argc == 9) {
      return install(argv);
    }
    if (mode == "arch" && argc == 2) {
      std::cout << InstallerCore::nativeArch() << "\n";
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "talvo-install-bench: " << error.what() << "\n";
    return 1;
  }
  std::cerr
      << "usage: talvo-install-bench generate APP TOTAL_MIB FILES VERSION BUNDLE_ID | "
         "install DMG SHA512 VERSION INSTALLED_BYTES APPLICATIONS PLATFORM_ROOT TOOLS | arch\n";
  return 2;
}
