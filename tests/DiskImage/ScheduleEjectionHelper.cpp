// talvo-schedule-ejection HDIUTIL VOLUMES-ROOT BUNDLE
//
// Schedules the ejection of the image holding BUNDLE, as the installer does just before it
// quits, and exits at once. The profile is built from the arguments, never from the host.
#include <iostream>

#include "InstallerCore/InstallerDiskImage.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: talvo-schedule-ejection HDIUTIL VOLUMES-ROOT BUNDLE\n";
    return 2;
  }
  Platform::System system;
  system.hdiutil = argv[1];
  system.volumesRoot = argv[2];
  system.sh = "/bin/sh";
  system.kill = "/bin/kill";
  system.sleep = "/bin/sleep";
  system.logger = "/usr/bin/logger";
  InstallerCore::InstallerDiskImage::scheduleEjection(argv[3], system);
  return 0;
}
