// Records one event into the private cache under the caches directory given as the only
// argument, so that tests can compare the records of separate process runs.
#include "InstallerCore/Events.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  Platform::System system;
  system.cachesDirectory = argv[1];
  InstallerCore::InstallerEvents::record(system, "installer_opened");
  return 0;
}
