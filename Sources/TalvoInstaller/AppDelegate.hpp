#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/ErrorDescription.hpp"
#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/StoppableThread.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/System.hpp"
#include "Platform/Workspace.hpp"
#include "TalvoInstaller/FlowPhase.hpp"
#include "TalvoInstaller/InstallAttempt.hpp"
#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/InstanceChannel.hpp"
#include "TalvoInstaller/MainQueue.hpp"

namespace TalvoInstaller {

// The one object that holds the installer's window and controls, the state of the install flow
// and the single-instance lock. It starts invisible, shows its window only when it has to, and
// ends the application through `terminate`.
class AppDelegate : public QObject {
  Q_OBJECT

 public:
  // What the delegate takes from its surroundings. The installer takes them from the running
  // host (shipped()); tests give their own.
  struct Environment {
    Platform::System system;  // the host profile; its Applications folder is the target
    std::optional<InstallerCore::TransportOptions> transport;     // none: the system's
    std::optional<InstallerCore::DownloadTiming> downloadTiming;  // none: the downloader's own
    std::optional<std::filesystem::path> bundle;  // the installer's own bundle, if it runs from one
    QStringList preferredLanguages;               // for the intro video
    QString resourcesDirectory;                   // the bundle's resources (empty: none)
    std::chrono::milliseconds progressInterval{200};
    std::function<std::chrono::steady_clock::time_point()> clock = &std::chrono::steady_clock::now;
    std::function<void()> terminate;  // ends the application
    // A modal alert; returns when dismissed, or once `over` (when given, asked now and then)
    // holds.
    std::function<void(const QString& message, const std::function<bool()>& over)> alert;
    // How long a second start waits for the running installer to answer.
    std::chrono::milliseconds reachRunningInstaller{3000};
    // Ends the process at once by a termination signal (once work that must not be cut is
    // over); the shipped one does not return unless such work runs.
    std::function<void(int signal)> endProcess;

    static Environment shipped();
  };

  AppDelegate(InstallerCore::Config config, Environment environment,
              const InstallerCore::InstallerLocalization& strings =
                  InstallerCore::InstallerLocalization::live());
  // Stops a running search or attempt at its next cancellation point (an install transaction
  // runs to its end) and waits for it.
  ~AppDelegate() override;

  // Start-up: the private cache, the lock, "installer_opened", then the search.
  void applicationDidFinishLaunching();
  // The window's close button; whether the window may close.
  bool windowShouldClose();
  // The system asks the process to end (SIGTERM, SIGHUP, SIGINT): what a close would do at this
  // moment, except that it ends the installer where a close would only beep or wait (a
  // download is still stopped first, so that what arrived is kept). A second request, or one
  // while the installer is already closing or quitting, ends the process at once.
  void terminationRequested(int signal);
  // The signal that ended the installer, if one did.
  std::optional<int> terminationSignal() const { return terminationSignal_; }
  // Retry: searches again, starts a new attempt or opens the installed copy again, as what
  // failed asks.
  void start();

  // For tests and the window: the flow's phase, and what is on screen.
  Phase phase() const { return phase_; }
  InstallerWindow* window() const { return window_.get(); }
  // A search or an attempt runs.
  bool isActive() const;
  bool isInstalling() const { return phase_ == Phase::installing; }
  bool isClosing() const { return phase_ == Phase::closing; }
  bool isTerminating() const { return phase_ == Phase::quitting; }
  const std::filesystem::path& directory() const { return directory_; }
  // Runs `work` later on the main thread; callable from any thread.
  void ui(std::function<void()> work);

 signals:
  // The install flow has ended the application (after opening it, on a failure while closing,
  // on the close button, or after the start-up alert).
  void terminated();
  // The window is on screen for the first time.
  void windowShown();
  // A download's progress has been shown.
  void downloadProgressShown();

 private:
  // The attempt's wait for the main thread to enter the install phase: the answer, under the
  // mutex that the worker waits with, so that a stop request wakes the wait too.
  struct InstallPhaseHop {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<bool> entered;
  };

  const InstallerCore::InstallerLocalization& strings_;
  std::unique_ptr<InstallerWindow> window_;
  const std::filesystem::path directory_;
  Phase phase_ = Phase::idle;
  // What Retry does in the failed phase: what failed is done again.
  Event retry_ = Event::retrySearch;
  std::optional<int> terminationSignal_;
  std::shared_ptr<InstallerCore::Cancellation> cancellation_ =
      std::make_shared<InstallerCore::Cancellation>();
  // The application installed or found current by an attempt: Retry only opens it again.
  std::optional<std::filesystem::path> target_;
  // The application that the search put back from a backup, for the attempt that follows.
  std::optional<std::filesystem::path> restored_;
  Platform::FileDescriptor lock_;
  // Where a second start reaches this installer; goes before the lock.
  std::unique_ptr<InstanceChannel> channel_;
  const InstallerCore::Config config_;
  const Environment environment_;
  std::shared_ptr<MainQueue> mainQueue_;
  InstallPhaseHop hop_;
  // The background work (a search, an attempt, a second start's question); at most one runs at
  // a time, and it goes before what it uses.
  InstallerCore::StoppableThread worker_;

  // Moves the flow on by `event` through the transition function; the phase it left, or none
  // when the current phase does not take the event (which then changes nothing).
  std::optional<Phase> take(Event event);
  void runInBackground(std::function<void(InstallerCore::StopToken)> work);

  void showInstallerWindow();
  void setErrorPresentation(bool error);
  void showStatus(InstallerCore::InstallerMessage message);
  void showError(const QString& text);
  void startupFailed(std::exception_ptr error, const std::function<bool()>& over = {});
  void anotherInstallerRuns(const std::filesystem::path& cache, std::exception_ptr error);
  void bringToFront();

  // The search, and its answers on the main thread.
  void search();
  void searchAnswered(const SearchResult& found);
  void searchFailed(std::exception_ptr error);
  // An attempt, and its answers on the main thread.
  void beginAttempt();
  void downloadProgressed(std::int64_t received, std::int64_t total);
  bool enterInstallPhase();
  // Asks the main thread to enter the install phase and waits for its answer; whether it did.
  bool waitForInstallPhase(InstallerCore::StopToken token);
  void installMessage(InstallerCore::InstallerMessage message);
  void installedCopyReady(Event event, const std::filesystem::path& application);
  void attemptFailed(std::exception_ptr error);
  // Opening a copy with the workspace; `found`: the copy the search found.
  void launch(const std::filesystem::path& application, bool found);
  void launchAnswered(bool found, const std::optional<Platform::RunningApplication>& application,
                      std::exception_ptr error);
  // The application runs: the window goes, and the installer quits unless it already does.
  void finishAfterOpeningDesktop(bool quit);
  void terminate();
  void endProcess(int signal);
};

using InstallerCore::describe;

}  // namespace TalvoInstaller
