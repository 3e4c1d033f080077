// The installer's entry: it decodes the embedded configuration and hands the rest to the
// delegate, which runs in the application's event loop until the flow ends it.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Process.hpp"
#include "Platform/Termination.hpp"
#include "TalvoInstaller/AppDelegate.hpp"
#include "TalvoInstaller/CommandLine.hpp"
#include "TalvoInstaller/MainThreadStepLog.hpp"
#include "TalvoInstaller/MediaSanitizerDefaults.hpp"

int main(int argc, char** argv) {
  using namespace TalvoInstaller;
  // Before any thread starts, so that every thread inherits the mask: termination requests are
  // taken by the listener below, never by whichever thread happens to run.
  Platform::TerminationSignals::block();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (commandLineRequest(arguments)) {
    case CommandLineRequest::help:
      std::fputs(helpText().c_str(), stdout);
      return 0;
    case CommandLineRequest::version:
      std::fputs(versionText().c_str(), stdout);
      return 0;
    case CommandLineRequest::run:
      break;
  }

  InstallerCore::Config config;
  try {
    config = InstallerCore::Config::decode(InstallerCore::BuildConfig::json());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Invalid installer configuration: %s\n", error.what());
    return 1;
  }

  QApplication application(argc, argv);
  // The installer quits only when its flow says so, never because its window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  // Measures from here on, when asked for; it outlives the delegate it follows.
  MainThreadStepLog steps;
  std::optional<int> endedBy;
  {
    AppDelegate delegate(std::move(config), AppDelegate::Environment::shipped());
    steps.follow(delegate);
    // Each request is answered on the main thread, where the flow's state lives. The listener
    // goes before the delegate, so that no request reaches a delegate on its way out.
    const Platform::TerminationSignals::Listener listener([&delegate](int signal) {
      QMetaObject::invokeMethod(
          &delegate, [&delegate, signal] { delegate.terminationRequested(signal); },
          Qt::QueuedConnection);
    });
    // Start-up runs once the event loop is running, so that every way of ending the application
    // ends the loop.
    QTimer::singleShot(0, &delegate, &AppDelegate::applicationDidFinishLaunching);
    application.exec();
    // The installer has decided to end: a tool still running for an attempt ends first, so that
    // the attempt, which the delegate waits for, ends at once too.
    Platform::endChildProcesses();
    endedBy = delegate.terminationSignal();
  }
  if (endedBy) {
    // Asked to end by a signal: end as killed by it, as whoever sent it expects.
    Platform::TerminationSignals::endProcess(*endedBy);
  }
  return 0;
}
