/*
 * Keeps a one-way cancelled flag and runs the registered wake callbacks when it is first set. One
 * lock guards the flag and the watcher list, and callbacks run while it is held, so destroying a
 * watch waits for a cancel() in progress on another thread.
 */
#include "InstallerCore/CancellationWatch.hpp"
#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

namespace InstallerCore {

void Cancellation::cancel() {
  std::lock_guard guard(lock_);
  if (cancelled_) {
    return;
  }
  cancelled_ = true;
  for (const auto& [id, wake] : watchers_) {
    wake();
  }
}

bool Cancellation::isCancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

void Cancellation::check() const {
  require(!isCancelled(), "Download paused. Open the installer again to resume.");
}

CancellationWatch::CancellationWatch(Cancellation& cancellation, std::function<void()> wake)
    : cancellation_(cancellation) {
  std::lock_guard guard(cancellation_.lock_);
  id_ = cancellation_.nextWatcher_++;
  // A later cancel() returns early, so a watch created after cancellation must be woken here.
  if (cancellation_.cancelled_) {
    wake();
  }
  cancellation_.watchers_.emplace_back(id_, std::move(wake));
}

CancellationWatch::~CancellationWatch() {
  std::lock_guard guard(cancellation_.lock_);
  std::erase_if(cancellation_.watchers_, [&](const auto& watcher) { return watcher.first == id_; });
}

}  // namespace InstallerCore
