/*
 * Makes a watchdog at construction only if the category's debug messages are enabled by then, and
 * ties it to two signals of the delegate. The first window shown logs one phase and restarts the
 * measurement; the first progress after that logs the second.
 */
#include "TalvoInstaller/MainThreadStepLog.hpp"

#include <QLoggingCategory>

namespace TalvoInstaller {
namespace {

Q_LOGGING_CATEGORY(mainThreadSteps, "talvo.mainthread", QtWarningMsg)

void logWorstStep(const MainThreadWatchdog& watchdog, const char* phase) {
  qCDebug(mainThreadSteps, "longest main-thread step, %s: %lld ms", phase,
          static_cast<long long>(watchdog.worstStep().count()));
}

}  // namespace

MainThreadStepLog::MainThreadStepLog() {
  if (mainThreadSteps().isDebugEnabled()) {
    watchdog_ = std::make_unique<MainThreadWatchdog>();
  }
}

void MainThreadStepLog::follow(AppDelegate& delegate) {
  if (!watchdog_) {
    return;
  }
  // The watchdog is the connection's context, so destroying it with this object disconnects the
  // lambda before the captured this can dangle.
  QObject::connect(&delegate, &AppDelegate::windowShown, watchdog_.get(), [this] {
    if (!windowShown_) {
      windowShown_ = true;
      logWorstStep(*watchdog_, "start-up");
      watchdog_->restart();
    }
  });
  QObject::connect(&delegate, &AppDelegate::downloadProgressShown, watchdog_.get(), [this] {
    if (windowShown_ && !progressShown_) {
      progressShown_ = true;
      logWorstStep(*watchdog_, "attempt to the first download progress");
    }
  });
}

}  // namespace TalvoInstaller
