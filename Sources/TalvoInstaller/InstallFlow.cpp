// The install flow of the delegate: the search for an installed copy, the install attempt and
// its answers on the main thread, and opening the installed application. Each answer goes
// through the flow's transition function first; one that the phase does not take is dropped.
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

// Runs searchInstalledCopy off the main thread and brings back its result, or whatever it threw,
// through ui, so that phases and widgets are touched on the main thread alone.
void AppDelegate::search() {
  // The search reads neither the transport nor the cancellation, so a close request does not cut
  // it short: its answer still arrives, and is then judged from Phase::closing.
  AttemptSettings settings{config_, environment_.system, directory_, environment_.transport,
                           cancellation_};
  runInBackground([this, settings](InstallerCore::StopToken) {
    try {
      auto found = searchInstalledCopy(settings);
      ui([this, found] { searchAnswered(found); });
    } catch (...) {
      ui([this, error = std::current_exception()] { searchFailed(error); });
    }
  });
}

void AppDelegate::searchAnswered(const SearchResult& found) {
  if (found.copy) {
    // Phase::closing takes this event too, so a copy found after a close request is still opened.
    if (take(Event::copyFound)) {
      launch(*found.copy, true);
    }
    return;
  }
  // Kept for the next beginAttempt, which hands it to the attempt as the copy to open if the feed
  // cannot be fetched.
  restored_ = found.restored;
  // take gives the phase that was left, or nothing for a dropped answer. The new phase would not
  // do here: the test below needs to know whether a close came first. An empty result matches
  // neither test, so a dropped answer does nothing.
  const auto from = take(Event::nothingFound);
  if (from == Phase::closing) {
    // Closed while the search ran: the user asked to leave, not to install.
    terminate();
    return;
  }
  if (from) {
    showInstallerWindow();
    beginAttempt();
  }
}

void AppDelegate::searchFailed(std::exception_ptr error) {
  const auto from = take(Event::searchFailed);
  if (from == Phase::closing) {
    // As for a failed attempt: the user asked to close, so nothing is shown.
    terminate();
    return;
  }
  if (!from) {
    return;
  }
  retry_ = Event::retrySearch;
  showInstallerWindow();
  Platform::systemLog("Installer failed: %@", describe(error));
  showError(qText(strings_.text(strings_.errorMessage(error))));
}

// Retry: sends the event that the last failure stored in retry_. Phase::failed alone takes the
// three retry events, so a second click while the work runs again is dropped.
void AppDelegate::start() {
  const Event retry = retry_;
  if (!take(retry)) {
    return;
  }
  switch (retry) {
    case Event::retrySearch:
      if (window_) {
        window_->action()->setEnabled(false);
      }
      search();
      return;
    case Event::retryOpen:
      setErrorPresentation(false);
      // launchAnswered chooses retryOpen only when target_ holds a path, which is what allows the
      // dereference.
      launch(*target_, false);
      return;
    default:
      beginAttempt();
      return;
  }
}

void AppDelegate::beginAttempt() {
  setErrorPresentation(false);
  // Each attempt gets its own cancellation, since one already cancelled would stop the new attempt
  // at its first check.
  cancellation_ = std::make_shared<InstallerCore::Cancellation>();
  if (window_) {
    window_->action()->setEnabled(false);
    showStatus(InstallerMessage::checking);
    window_->percentage()->setText(QString());
    window_->bar()->setIndeterminate(true);
    window_->bar()->startAnimation();
  }

  // The exchange empties restored_, so the put-back copy serves a single attempt: a Retry after
  // that attempt fails shows the feed's error instead of opening the copy.
  AttemptSettings settings{config_,
                           environment_.system,
                           directory_,
                           environment_.transport,
                           cancellation_,
                           std::exchange(restored_, std::nullopt),
                           environment_.downloadTiming};
  // Shared because std::function needs a copyable callable, and all copies must count against the
  // same throttle. It is asked on the transfer thread, so reports it refuses never reach the main
  // thread.
  auto throttle =
      std::make_shared<ProgressThrottle>(environment_.progressInterval, environment_.clock);
  AttemptCallbacks callbacks;
  callbacks.progress = [this, throttle](std::int64_t received, std::int64_t total) {
    if (throttle->admit(received, total)) {
      ui([this, received, total] { downloadProgressed(received, total); });
    }
  };
  callbacks.installMessage = [this](InstallerMessage message) {
    ui([this, message] { installMessage(message); });
  };
  callbacks.alreadyInstalled = [this](const fs::path& application) {
    ui([this, application] { installedCopyReady(Event::alreadyInstalled, application); });
  };
  callbacks.succeeded = [this](const fs::path& application) {
    ui([this, application] { installedCopyReady(Event::installed, application); });
  };
  callbacks.failed = [this](std::exception_ptr error) {
    ui([this, error] { attemptFailed(error); });
  };
  // enterInstallPhase is filled in here because it needs the stop token, which exists once the
  // task runs; hence the mutable lambda. The cancellation is captured by value because a later
  // attempt replaces the member.
  runInBackground([this, settings, callbacks = std::move(callbacks),
                   cancellation = cancellation_](InstallerCore::StopToken token) mutable {
    callbacks.enterInstallPhase = [this, token, cancellation] {
      if (!waitForInstallPhase(token)) {
        // Closed while the download finished, or the delegate goes: nothing is installed.
        cancellation->cancel();
        // Throws now that the cancellation is set, which unwinds the attempt before the install;
        // runInstallAttempt then records "cancelled" rather than "installer_failed".
        cancellation->check();
      }
    };
    runInstallAttempt(settings, callbacks);
  });
}

// Called on the attempt's thread; blocks until the main thread has run enterInstallPhase. Calling
// it on the main thread would leave nobody to answer.
bool AppDelegate::waitForInstallPhase(InstallerCore::StopToken token) {
  {
    std::lock_guard guard(hop_.mutex);
    // Cleared before the hop is posted, so that an earlier attempt's answer cannot end this wait.
    hop_.entered.reset();
  }
  // The one synchronous hop: once the main thread has answered, the close button can no longer
  // cancel. The wait ends with the answer, or with the stop request of a delegate that goes.
  ui([this] {
    const bool entered = enterInstallPhase();
    {
      // Written under the mutex that the waiter holds while testing its predicate, so the
      // notification cannot slip in between that test and the sleep.
      std::lock_guard guard(hop_.mutex);
      hop_.entered = entered;
    }
    hop_.answered.notify_all();
  });
  std::unique_lock lock(hop_.mutex);
  hop_.answered.wait(lock, [&] { return token.stopRequested() || hop_.entered.has_value(); });
  // A stop request without an answer counts as a refusal.
  return hop_.entered.value_or(false);
}

void AppDelegate::downloadProgressed(std::int64_t received, std::int64_t total) {
  // Phase::closing does not take progress, so a late report cannot overwrite the status shown for
  // the close.
  if (!take(Event::downloadProgressed) || !window_) {
    return;
  }
  // An unknown or zero total gives 0 instead of a division by zero.
  const double fraction =
      total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0;
  showStatus(InstallerMessage::downloading);
  DownloadProgressView* bar = window_->bar();
  // The pulse is removed by key as well as the flag cleared, which brings the bar back to full
  // opacity.
  bar->removeAnimation(DownloadProgressView::activityKey);
  bar->setIndeterminate(false);
  bar->setDoubleValue(100 * fraction);
  // Rounded down so that 100 is not reached early: 299 of 300 bytes give 99.67 on the bar and 99
  // here.
  window_->percentage()->setText(qText(strings_.percent(fraction)),
                                 static_cast<int>(std::floor(100 * fraction)));
  emit downloadProgressShown();
}

// Main-thread half of the hop. False means the phase had moved on, for example to closing; after
// true, a close no longer cancels.
bool AppDelegate::enterInstallPhase() {
  if (!take(Event::installPhaseRequested)) {
    return false;
  }
  if (window_) {
    window_->percentage()->setText(QString());
    window_->bar()->setIndeterminate(true);
    window_->bar()->startAnimation();
  }
  return true;
}

void AppDelegate::installMessage(InstallerMessage message) {
  if (take(Event::installMessage)) {
    showStatus(message);
  }
}

void AppDelegate::installedCopyReady(Event event, const fs::path& application) {
  if (!take(event)) {
    return;
  }
  // From here on Retry only opens it again.
  target_ = application;
  if (window_) {
    // Enabled before the launch is answered, yet a click during Phase::opening is dropped by
    // start.
    window_->action()->setEnabled(true);
    window_->action()->setText(qText(strings_.text(InstallerMessage::retry)));
  }
  showStatus(InstallerMessage::installed);
  launch(application, false);
}

void AppDelegate::attemptFailed(std::exception_ptr error) {
  const auto from = take(Event::attemptFailed);
  if (from == Phase::closing) {
    // The user asked to close; what was downloaded stays for the next run.
    terminate();
    return;
  }
  if (!from) {
    return;
  }
  retry_ = Event::retryAttempt;
  if (window_) {
    window_->action()->setEnabled(true);
    window_->bar()->removeAnimation(DownloadProgressView::activityKey);
    window_->bar()->setIndeterminate(false);
    window_->action()->setText(qText(strings_.text(InstallerMessage::retry)));
  }
  Platform::systemLog("Installer failed: %@", describe(error));
  showError(qText(strings_.text(strings_.errorMessage(error))));
}

// `found` marks a copy from the start-up search: it opens without touching the window, and picks
// the event recorded later.
void AppDelegate::launch(const fs::path& application, bool found) {
  if (window_ && !found) {
    DownloadProgressView* bar = window_->bar();
    bar->removeAnimation(DownloadProgressView::activityKey);
    bar->setIndeterminate(false);
    bar->setDoubleValue(100);
    window_->percentage()->setText(QString());
    showStatus(InstallerMessage::opening);
  }
  Platform::Workspace::openApplication(
      application,
      [this, found, queue = mainQueue_](std::optional<Platform::RunningApplication> running,
                                        std::exception_ptr error) {
        // The handler only posts, so the delegate's state is used on the main queue whichever
        // thread answers.
        queue->post([this, found, running, error] { launchAnswered(found, running, error); });
      });
}

void AppDelegate::launchAnswered(bool found,
                                 const std::optional<Platform::RunningApplication>& application,
                                 std::exception_ptr error) {
  if (error) {
    Platform::systemLog("Installer launch failed: %@", describe(error));
  }
  // No error but no application either also counts as a failed opening.
  if (!error && application) {
    const auto from = take(Event::opened);
    if (!from) {
      return;
    }
    InstallerCore::InstallerEvents::record(environment_.system,
                                           found ? "existing_app_opened" : "app_opened");
    // From Phase::quitting the end is already under way, so the opening is recorded and cleaned up
    // after, without a second terminate.
    finishAfterOpeningDesktop(from != Phase::quitting);
    return;
  }
  if (!take(Event::openFailed)) {
    return;
  }
  // A copy the search found is looked for again; an installed one is only opened again.
  retry_ = target_ ? Event::retryOpen : Event::retrySearch;
  // The search may have led straight to the launch, with no window yet to show the error in.
  if (found) {
    showInstallerWindow();
  }
  showError(qText(strings_.text(InstallerMessage::launch_error)));
}

void AppDelegate::finishAfterOpeningDesktop(bool quit) {
  if (window_) {
    window_->hide();
  }
  // Scheduled before terminate, while the process is still there to do it.
  if (environment_.bundle) {
    InstallerCore::InstallerDiskImage::scheduleEjection(*environment_.bundle, environment_.system);
  }
  if (quit) {
    terminate();
  }
}

}  // namespace TalvoInstaller
