#pragma once

#include <memory>

#include "TalvoInstaller/AppDelegate.hpp"
#include "TalvoInstaller/MainThreadWatchdog.hpp"

namespace TalvoInstaller {

// On request, logs the longest step of the main thread in the start-up (from this object's
// making to the window on screen) and in the attempt that follows (to the first download
// progress shown), one line each in the logging category "talvo.mainthread":
//   longest main-thread step, start-up: 23 ms
//   longest main-thread step, attempt to the first download progress: 31 ms
// It is asked for with the category's debug messages (QT_LOGGING_RULES=
// "talvo.mainthread.debug=true"); otherwise it measures nothing.
class MainThreadStepLog {
 public:
  MainThreadStepLog();
  void follow(AppDelegate& delegate);

 private:
  std::unique_ptr<MainThreadWatchdog> watchdog_;
  bool windowShown_ = false;
  bool progressShown_ = false;
};

}  // namespace TalvoInstaller
