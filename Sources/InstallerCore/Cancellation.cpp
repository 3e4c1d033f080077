#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {

void Cancellation::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
}

bool Cancellation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void Cancellation::check() const {
  require(!isCancelled(), "Download paused. Open the installer again to resume.");
}

}  // namespace InstallerCore
