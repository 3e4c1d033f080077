#include "TalvoInstaller/AppDelegate.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Events.hpp"
#include "InstallerCore/Installation.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/Termination.hpp"
#include "TalvoInstaller/AccessibleNames.hpp"
#include "TalvoInstaller/InstanceLock.hpp"

namespace TalvoInstaller {

using InstallerCore::InstallerMessage;

namespace {

QString qText(const std::string& text) {
  return QString::fromStdString(text);
}

QStringList toQStringList(const std::vector<std::string>& texts) {
  QStringList list;
  for (const auto& text : texts) {
    list.append(qText(text));
  }
  return list;
}

// How often an alert that ends by itself looks whether it is over.
constexpr auto alertLooks = std::chrono::milliseconds(250);

void showAlert(const QString& message, const std::function<bool()>& over) {
  QMessageBox alert;
  alert.setWindowTitle(QStringLiteral("Talvo Installer"));
  alert.setText(message);
  alert.setStandardButtons(QMessageBox::Ok);
  QTimer look;
  if (over) {
    QObject::connect(&look, &QTimer::timeout, &alert, [&alert, &over] {
      if (over()) {
        alert.done(QMessageBox::Ok);
      }
    });
    look.start(alertLooks);
  }
  alert.exec();
}

}  // namespace

AppDelegate::Environment AppDelegate::Environment::shipped() {
  Environment environment;
  environment.system = Platform::System::current();
  environment.transport = InstallerCore::BuildConfig::stagingTransport();
  environment.bundle = Platform::mainBundle();
  environment.preferredLanguages = toQStringList(Platform::preferredLanguages());
  if (auto resources = Platform::mainBundleResources()) {
    environment.resourcesDirectory = qText(resources->string());
  }
  environment.terminate = [] { QCoreApplication::quit(); };
  environment.alert = showAlert;
  environment.endProcess = Platform::TerminationSignals::endProcess;
  return environment;
}

AppDelegate::AppDelegate(InstallerCore::Config config, Environment environment,
                         const InstallerCore::InstallerLocalization& strings)
    : strings_(strings),
      directory_(environment.system.applicationsDirectory),
      config_(std::move(config)),
      environment_(std::move(environment)),
      mainQueue_(std::make_shared<MainQueue>(this)) {}

AppDelegate::~AppDelegate() {
  // Nothing that the worker or the workspace posts from here on reaches this object.
  mainQueue_->close();
  cancellation_->cancel();
  // A wait for the install phase ends too: the phase is refused and the attempt stops.
  worker_.requestStop(hop_.mutex, hop_.answered);
  worker_ = {};
}

void AppDelegate::ui(std::function<void()> work) {
  mainQueue_->post(std::move(work));
}

void AppDelegate::runInBackground(std::function<void(InstallerCore::StopToken)> work) {
  // The previous work has posted its last answer; at most its return is still to come.
  worker_ = {};
  worker_ = InstallerCore::StoppableThread(std::move(work));
}

std::optional<Phase> AppDelegate::take(Event event) {
  const auto next = transition(phase_, event);
  if (!next) {
    return std::nullopt;
  }
  return std::exchange(phase_, *next);
}

bool AppDelegate::isActive() const {
  switch (phase_) {
    case Phase::searching:
    case Phase::checking:
    case Phase::downloading:
    case Phase::closing:
    case Phase::installing:
      return true;
    default:
      return false;
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  if (phase_ != Phase::idle) {
    // Asked to end before it began (a signal already waiting at start): nothing is started.
    return;
  }
  std::filesystem::path cache;
  try {
    cache = InstallerCore::privateCache(environment_.system);
    // Held for the life of the process.
    lock_ = InstanceLock::acquire(cache);
  } catch (const InstanceLock::HeldElsewhere&) {
    anotherInstallerRuns(cache, std::current_exception());
    return;
  } catch (...) {
    startupFailed(std::current_exception());
    return;
  }
  try {
    channel_ = std::make_unique<InstanceChannel>(cache, [this] { bringToFront(); });
  } catch (const std::exception& error) {
    // A second start then shows its alert until this installer ends; nothing else depends on it.
    Platform::systemLog("Installer cannot be reached by a second start: %@", error.what());
  }
  InstallerCore::InstallerEvents::record(environment_.system, "installer_opened");
  take(Event::launched);
  search();
}

void AppDelegate::startupFailed(std::exception_ptr error, const std::function<bool()>& over) {
  Platform::systemLog("Installer startup failed: %@", describe(error));
  if (environment_.alert) {
    environment_.alert(qText(strings_.text(strings_.errorMessage(error))), over);
  }
  if (take(Event::startupEnded)) {
    terminate();
  }
}

void AppDelegate::anotherInstallerRuns(const std::filesystem::path& cache,
                                       std::exception_ptr error) {
  // Asked off the main thread: the installer that answers may be this process's own.
  runInBackground([this, cache, error,
                   timeout = environment_.reachRunningInstaller](InstallerCore::StopToken token) {
    // A delegate that goes (a signal, Qt's quit) does not wait out the question.
    const bool reached =
        activateRunningInstaller(cache, timeout, [token] { return token.stopRequested(); });
    ui([this, cache, error, reached] {
      if (phase_ != Phase::idle) {
        return;  // ended meanwhile
      }
      if (reached) {
        Platform::systemLog("Installer already running: %@", "its window was brought to the front");
        take(Event::startupEnded);
        terminate();
        return;
      }
      // The box goes by itself once the installer it stands for has ended.
      startupFailed(error, [cache] { return !InstanceLock::heldElsewhere(cache); });
    });
  });
}

void AppDelegate::bringToFront() {
  if (window_ && phase_ != Phase::quitting) {
    // Out of the Dock as well as from behind other windows.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->present();
  }
}

bool AppDelegate::windowShouldClose() {
  const auto from = take(Event::close);
  switch (from.value_or(phase_)) {
    case Phase::searching:
    case Phase::checking:
    case Phase::downloading:
    case Phase::closing:
      // The running work stops at its next cancellation point (a search runs to its end) and
      // its answer then quits; what was downloaded stays for the next run.
      cancellation_->cancel();
      showStatus(InstallerMessage::saving);
      return false;
    case Phase::installing:
      // The install transaction is never interrupted from the window.
      QApplication::beep();
      return false;
    case Phase::quitting:
      // Quitting closes every window first; the installer's own decision is never vetoed.
      return true;
    case Phase::idle:
    case Phase::opening:
    case Phase::failed:
      terminate();
      return true;
  }
  return true;
}

void AppDelegate::showInstallerWindow() {
  if (!window_) {
    window_ = std::make_unique<InstallerWindow>(qText(strings_.text(InstallerMessage::retry)),
                                                strings_.isRTL(), environment_.preferredLanguages,
                                                environment_.resourcesDirectory);
    window_->bar()->setAccessibleName(downloadProgressName(strings_.language()));
    window_->setCloseRequestHandler([this] { return windowShouldClose(); });
    connect(window_.get(), &InstallerWindow::retryRequested, this, &AppDelegate::start);
    window_->present();
    emit windowShown();
    return;
  }
  window_->present();
}

void AppDelegate::setErrorPresentation(bool error) {
  if (window_) {
    window_->setErrorPresentation(error);
  }
}

void AppDelegate::showError(const QString& text) {
  if (window_) {
    window_->label()->setText(text);
  }
  setErrorPresentation(true);
}

void AppDelegate::showStatus(InstallerMessage message) {
  if (window_) {
    window_->label()->setText(qText(strings_.text(message)));
  }
}

void AppDelegate::terminationRequested(int signal) {
  terminationSignal_ = signal;
  const auto from = take(Event::terminationSignal);
  switch (from.value_or(phase_)) {
    case Phase::checking:
    case Phase::downloading:
      // Stopped as the close button stops it, so that what arrived is kept and "cancelled"
      // recorded; the attempt's failure then quits.
      cancellation_->cancel();
      showStatus(InstallerMessage::saving);
      return;
    case Phase::idle:
    case Phase::opening:
    case Phase::failed:
      terminate();
      return;
    case Phase::searching:
    case Phase::closing:
    case Phase::installing:
    case Phase::quitting:
      // A search only reads; a second request is not made to wait; the install transaction's
      // journal lets the next start settle any moment of it, and its swap holds the end off
      // until it is over.
      endProcess(signal);
      return;
  }
}

void AppDelegate::terminate() {
  emit terminated();
  if (environment_.terminate) {
    environment_.terminate();
  }
}

void AppDelegate::endProcess(int signal) {
  if (environment_.endProcess) {
    environment_.endProcess(signal);
  }
}

}  // namespace TalvoInstaller
