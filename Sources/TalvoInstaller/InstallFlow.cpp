// The install flow of the delegate: the search for an installed copy, the install attempt and
// its answers on the main thread, and opening the installed application.
#include <QApplication>
#include <cmath>
#include <utility>

#include "InstallerCore/Events.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/SystemLog.hpp"
#include "TalvoInstaller/AppDelegate.hpp"
#include "TalvoInstaller/InstallAttempt.hpp"
#include "TalvoInstaller/ProgressThrottle.hpp"

namespace TalvoInstaller {

using InstallerCore::InstallerMessage;
namespace fs = std::filesystem;

namespace {

QString qText(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// Claims the delegate through `active_`, so a second call returns at once while a search or an
// attempt is running. The search runs in the background; its result or its exception comes back
// through `ui`, and only there are the delegate's members changed.
void AppDelegate::openExistingOrInstall() {
  if (active_) {
    return;
  }
  active_ = true;
  AttemptSettings settings{config_, environment_.system, directory_, environment_.transport,
                           cancellation_};
  runInBackground([this, settings] {
    try {
      auto found = searchInstalledCopy(settings);
      ui([this, found] {
        if (found.copy) {
          copyFound(*found.copy);
          return;
        }
        restored_ = found.restored;
        // Both flags must be cleared before start(): with `active_` still set it would return at
        // once, and with `checkingExisting_` set it would begin the search again instead of an
        // install attempt.
        active_ = false;
        if (closing_) {
          // Closed while the search ran: the user asked to leave, not to install.
          terminate();
          return;
        }
        checkingExisting_ = false;
        showInstallerWindow();
        start();
      });
    } catch (...) {
      ui([this, error = std::current_exception()] { searchFailed(error); });
    }
  });
}

void AppDelegate::copyFound(const fs::path& application) {
  // The answer holds its own copy of the queue, so it reads no member of the delegate until the
  // posted block runs.
  Platform::Workspace::openApplication(
      application, [this, queue = mainQueue_](std::optional<Platform::RunningApplication> running,
                                              std::exception_ptr error) {
        queue->post([this, running, error] {
          if (shuttingDown_) {
            return;
          }
          active_ = false;
          // No error is not enough: an answer without a running application counts as a failed
          // launch too. `target_` and `checkingExisting_` are left alone on failure, so Retry does
          // not take the launch shortcut in start().
          if (!error && running) {
            InstallerCore::InstallerEvents::record(environment_.system, "existing_app_opened");
            finishAfterOpeningDesktop();
            return;
          }
          showInstallerWindow();
          showStatus(InstallerMessage::launch_error);
          setErrorPresentation(true);
        });
      });
}

void AppDelegate::searchFailed(std::exception_ptr error) {
  // checkingExisting stays set: Retry searches again.
  active_ = false;
  if (closing_) {
    // As for a failed attempt: the user asked to close, so nothing is shown.
    terminate();
    return;
  }
  showInstallerWindow();
  Platform::systemLog("Installer failed: %@", describe(error));
  window_->label()->setText(qText(strings_.text(strings_.errorMessage(error))));
  setErrorPresentation(true);
}

// Serves both the first attempt and Retry, and picks the earliest step still to be done: the
// search while `checkingExisting_` is set, then only the launch when `target_` is known, else a
// full install attempt.
void AppDelegate::start() {
  if (active_) {
    return;
  }
  if (checkingExisting_) {
    if (window_) {
      window_->action()->setEnabled(false);
    }
    // `active_` must still be false here, because openExistingOrInstall() sets it itself and would
    // otherwise return without searching.
    openExistingOrInstall();
    return;
  }
  setErrorPresentation(false);
  if (target_) {
    // Installed already; only opening it failed.
    launch(*target_);
    return;
  }

  active_ = true;
  installing_ = false;
  // A new token for each attempt, so a cancellation of an earlier one cannot end this one. It has
  // to be made before `settings` and the install-phase callback copy the pointer, since both must
  // share the same token.
  cancellation_ = std::make_shared<InstallerCore::Cancellation>();
  if (window_) {
    window_->action()->setEnabled(false);
    showStatus(InstallerMessage::checking);
    window_->percentage()->setText(QString());
    window_->bar()->setIndeterminate(true);
    window_->bar()->startAnimation();
  }

  // `restored_` is handed over once and emptied: if this attempt fails, the next one starts
  // without a restored application to fall back on.
  AttemptSettings settings{config_,
                           environment_.system,
                           directory_,
                           environment_.transport,
                           cancellation_,
                           std::exchange(restored_, std::nullopt),
                           environment_.downloadTiming};
  auto throttle =
      std::make_shared<ProgressThrottle>(environment_.progressInterval, environment_.clock);
  AttemptCallbacks callbacks;
  // Runs on the transfer thread, so it captures the two numbers by value and leaves the window to
  // downloadProgressed(). Counts that the throttle does not admit are dropped here and never reach
  // the main thread.
  callbacks.progress = [this, throttle](std::int64_t received, std::int64_t total) {
    if (throttle->admit(received, total)) {
      ui([this, received, total] { downloadProgressed(received, total); });
    }
  };
  callbacks.enterInstallPhase = [this, cancellation = cancellation_] {
    // The one synchronous hop: once it returns, the close button can no longer cancel.
    bool entered = false;
    // The blocking call keeps `entered` alive while the main thread writes it through the
    // reference. It must come from another thread than the delegate's, because Qt deadlocks when a
    // blocking connection targets the calling thread.
    QMetaObject::invokeMethod(
        this,
        [this, &entered] {
          // Closed while the download finished: nothing is installed.
          if (!shuttingDown_ && !closing_) {
            enterInstallPhase();
            entered = true;
          }
        },
        Qt::BlockingQueuedConnection);
    if (!entered) {
      // Cancelling first makes the check throw, which carries the refusal out of the callback and
      // ends the attempt in `failed` before anything is installed.
      cancellation->cancel();
      cancellation->check();
    }
  };
  callbacks.installMessage = [this](InstallerMessage message) {
    ui([this, message] { showStatus(message); });
  };
  callbacks.alreadyInstalled = [this](const fs::path& application) {
    ui([this, application] { alreadyInstalled(application); });
  };
  callbacks.succeeded = [this](const fs::path& application) {
    ui([this, application] { installSucceeded(application); });
  };
  callbacks.failed = [this](std::exception_ptr error) {
    ui([this, error] { attemptFailed(error); });
  };
  // The task owns its copies of the settings and callbacks, because runInstallAttempt() takes both
  // by reference and runs after start() has returned.
  runInBackground(
      [settings, callbacks = std::move(callbacks)] { runInstallAttempt(settings, callbacks); });
}

void AppDelegate::downloadProgressed(std::int64_t received, std::int64_t total) {
  if (!window_) {
    return;
  }
  // A total of zero or less means the size is unknown and shows as 0. With 599 of 600 bytes the
  // fraction is about 0.998: the bar stands at 99.8, while the whole number passed with the
  // percentage is rounded down to 99, so it does not reach 100 early.
  const double fraction =
      total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0;
  showStatus(InstallerMessage::downloading);
  DownloadProgressView* bar = window_->bar();
  bar->removeAnimation(DownloadProgressView::activityKey);
  bar->setIndeterminate(false);
  bar->setDoubleValue(100 * fraction);
  window_->percentage()->setText(qText(strings_.percent(fraction)),
                                 static_cast<int>(std::floor(100 * fraction)));
  emit downloadProgressShown();
}

// Runs on the main thread while the attempt's thread waits in the callback of the same name. The
// bar goes back to indeterminate because the install phase reports messages, not byte counts.
void AppDelegate::enterInstallPhase() {
  installing_ = true;
  if (window_) {
    window_->percentage()->setText(QString());
    window_->bar()->setIndeterminate(true);
    window_->bar()->startAnimation();
  }
}

void AppDelegate::alreadyInstalled(const fs::path& application) {
  // Remembering the application is what makes a later start() go straight to launch() without a
  // search or a download.
  target_ = application;
  active_ = false;
  if (window_) {
    window_->action()->setEnabled(true);
    window_->action()->setText(qText(strings_.text(InstallerMessage::retry)));
  }
  showStatus(InstallerMessage::installed);
  launch(application);
}

void AppDelegate::installSucceeded(const fs::path& application) {
  // Must be cleared here, since alreadyInstalled() is also the answer of attempts that never
  // entered the install phase and does not touch it.
  installing_ = false;
  // From here on as for a current copy found: Retry only reopens it.
  alreadyInstalled(application);
}

void AppDelegate::attemptFailed(std::exception_ptr error) {
  // Tested before anything is shown, because closing can itself be the cause of the failure and
  // must not appear as an error.
  if (closing_) {
    // The user asked to close; what was downloaded stays for the next run.
    terminate();
    return;
  }
  active_ = false;
  installing_ = false;
  if (window_) {
    window_->action()->setEnabled(true);
    window_->bar()->removeAnimation(DownloadProgressView::activityKey);
    window_->bar()->setIndeterminate(false);
    window_->action()->setText(qText(strings_.text(InstallerMessage::retry)));
  }
  Platform::systemLog("Installer failed: %@", describe(error));
  if (window_) {
    window_->label()->setText(qText(strings_.text(strings_.errorMessage(error))));
  }
  setErrorPresentation(true);
}

// Used after an attempt and again by Retry, so it puts the bar into its full, still state itself
// instead of relying on what was shown before.
void AppDelegate::launch(const fs::path& application) {
  if (window_) {
    DownloadProgressView* bar = window_->bar();
    bar->removeAnimation(DownloadProgressView::activityKey);
    bar->setIndeterminate(false);
    bar->setDoubleValue(100);
    window_->percentage()->setText(QString());
  }
  showStatus(InstallerMessage::opening);
  Platform::Workspace::openApplication(
      application, [this, queue = mainQueue_](std::optional<Platform::RunningApplication> running,
                                              std::exception_ptr error) {
        queue->post([this, running, error] {
          if (!shuttingDown_) {
            launchAnswered(running, error);
          }
        });
      });
}

// Three outcomes: an error is logged and then shown, a running application finishes the installer,
// and neither of them shows the launch error without a log entry.
void AppDelegate::launchAnswered(const std::optional<Platform::RunningApplication>& application,
                                 std::exception_ptr error) {
  if (error) {
    Platform::systemLog("Installer launch failed: %@", describe(error));
  } else if (application) {
    InstallerCore::InstallerEvents::record(environment_.system, "app_opened");
    finishAfterOpeningDesktop();
    return;
  }
  showStatus(InstallerMessage::launch_error);
  setErrorPresentation(true);
}

// Shared end of both successful launches. The ejection is scheduled before terminate(), while the
// delegate still runs, and only when the environment names a bundle.
void AppDelegate::finishAfterOpeningDesktop() {
  if (window_) {
    window_->hide();
  }
  if (environment_.bundle) {
    InstallerCore::InstallerDiskImage::scheduleEjection(*environment_.bundle, environment_.system);
  }
  terminate();
}

}  // namespace TalvoInstaller
