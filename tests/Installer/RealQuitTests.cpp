// The ways the installer ends, on Qt's own quit: the delegate's termination is the application's
// real quit, the loop is the application's own event loop, and the window is closed through the
// window system as the platform delivers a window manager's close. The loop comes back only when
// the quit went through; a quit that a window vetoed would leave it running.
#include <gtest/gtest.h>
#include <qpa/qwindowsysteminterface.h>
#include <signal.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "InstallerTestHost.hpp"
#include "support/TestNames.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
using InstallerCore::InstallerMessage;
using Events = std::vector<std::string>;

// What a person (or the system) does, and when.
struct EndingCase {
  const char* what;
  std::function<void(InstallerHost&)> prepare;
  // Called from the running loop until it returns true (it has acted, or needs not).
  std::function<bool(InstallerHost&)> act;
  Events events;
  std::optional<int> endedBy;  // the termination request that ended it, if any
  // Whether the request ends the process at once (where a close would only beep or wait)
  // instead of quitting the application.
  bool endsTheProcess = false;
};

void PrintTo(const EndingCase& row, std::ostream* out) {
  *out << row.what;
}

// Closes the installer's window as the platform delivers a window manager's close.
void closeTheWindow(InstallerHost& host) {
  QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
      host.delegate->window()->windowHandle());
}

bool showing(const InstallerHost& host, InstallerMessage message) {
  return host.statusText() == QString::fromStdString(host.text(message));
}

bool errorShown(const InstallerHost& host) {
  return host.delegate->window() && !host.delegate->isActive() &&
         host.delegate->window()->action()->isVisible();
}

// The download of 2.0.0 stops a third of the way in and waits there.
void stalledDownload(InstallerHost& host) {
  host.publish("2.0.0");
  TalvoTest::Fault stall;
  stall.stallAfter = static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0"))) / 3;
  host.server.setPersistentFault(imagePathForTests("2.0.0"), stall);
}

const Events cancelled{"installer_opened", "manifest_resolved", "payload_started", "cancelled"};

class EndsOnQtsOwnQuit : public testing::TestWithParam<EndingCase> {};

TEST_P(EndsOnQtsOwnQuit, TheEventLoopComesBack) {
  const EndingCase& row = GetParam();
  InstallerHost host("15.0.0");
  row.prepare(host);
  auto environment = host.environment();
  std::optional<int> endProcessCalled;
  environment.terminate = [&host] {
    ++host.terminations;
    QCoreApplication::quit();
  };
  environment.endProcess = [&](int signal) {
    endProcessCalled = signal;
    QCoreApplication::exit(2);
  };
  host.delegate =
      std::make_unique<TalvoInstaller::AppDelegate>(host.config(), environment, host.strings);

  bool acted = false;
  QTimer poll;
  poll.callOnTimeout([&] { acted = acted || row.act(host); });
  poll.start(5);
  // Only against a hang: a quit that was refused never ends the loop by itself.
  QTimer guard;
  guard.setSingleShot(true);
  guard.callOnTimeout([] { QCoreApplication::exit(1); });
  guard.start(std::chrono::seconds(60));
  QTimer::singleShot(0, host.delegate.get(),
                     &TalvoInstaller::AppDelegate::applicationDidFinishLaunching);
  const int status = QApplication::exec();
  poll.stop();
  host.server.releaseStalls();

  EXPECT_TRUE(acted);
  if (row.endsTheProcess) {
    EXPECT_EQ(status, 2) << "the process was not ended";
    EXPECT_EQ(endProcessCalled, row.endedBy);
    EXPECT_EQ(host.terminations, 0);
  } else {
    EXPECT_EQ(status, 0) << (status == 1 ? "the quit never went through" : "the process was ended");
    EXPECT_EQ(host.terminations, 1);
    EXPECT_FALSE(endProcessCalled.has_value());
  }
  EXPECT_TRUE(host.delegate->isTerminating());
  EXPECT_EQ(host.delegate->terminationSignal(), row.endedBy);
  host.delegate.reset();
  EXPECT_EQ(host.events(), row.events);
}

INSTANTIATE_TEST_SUITE_P(
    Flow, EndsOnQtsOwnQuit,
    testing::Values(
        EndingCase{"closed during the download", stalledDownload,
                   [](InstallerHost& host) {
                     if (!showing(host, InstallerMessage::downloading)) {
                       return false;
                     }
                     closeTheWindow(host);
                     return true;
                   },
                   cancelled, std::nullopt},
        EndingCase{"asked to end by the system during the download", stalledDownload,
                   [](InstallerHost& host) {
                     if (!showing(host, InstallerMessage::downloading)) {
                       return false;
                     }
                     host.delegate->terminationRequested(SIGTERM);
                     return true;
                   },
                   cancelled, SIGTERM},
        EndingCase{"closed with an error shown",
                   [](InstallerHost&) {},  // nothing published: no feed
                   [](InstallerHost& host) {
                     if (!errorShown(host)) {
                       return false;
                     }  // namespace
                     closeTheWindow(host);
                     return true;
                   }  // namespace InstallerTest
                   ,
                   {"installer_opened", "installer_failed"},
                   std::nullopt},
        EndingCase{"asked to end by the system with an error shown",
                   [](InstallerHost&) {},  // nothing published: no feed
                   [](InstallerHost& host) {
                     if (!errorShown(host)) {
                       return false;
                     }
                     host.delegate->terminationRequested(SIGHUP);
                     return true;
                   },
                   {"installer_opened", "installer_failed"},
                   SIGHUP},
        EndingCase{"closed while Retry searches again",
                   [](InstallerHost& host) {
                     host.publish("2.0.0");
                     // A Talvo.app without its Info.plist fails every search.
                     fs::create_directories(host.applications() / "Talvo.app" / "Contents");
                   },
                   [](InstallerHost& host) {
                     if (!errorShown(host)) {
                       return false;
                     }
                     host.delegate->window()->action()->click();
                     closeTheWindow(host);
                     return true;
                   },
                   {"installer_opened"},
                   std::nullopt},
        EndingCase{"closed during the release check",
                   [](InstallerHost& host) {
                     host.publish("2.0.0");
                     TalvoTest::Fault silent;
                     silent.stallBeforeResponse = true;
                     host.server.setPersistentFault(feedPath, silent);
                   },
                   [](InstallerHost& host) {
                     if (!showing(host, InstallerMessage::checking) ||
                         host.server.stalledCount() == 0) {
                       return false;
                     }
                     closeTheWindow(host);
                     return true;
                   },
                   {"installer_opened", "cancelled"},
                   std::nullopt},
        EndingCase{"asked twice by the system during the download", stalledDownload,
                   [](InstallerHost& host) {
                     if (!showing(host, InstallerMessage::downloading)) {
                       return false;
                     }
                     host.delegate->terminationRequested(SIGTERM);
                     host.delegate->terminationRequested(SIGTERM);
                     return true;
                   },
                   cancelled, SIGTERM, true},
        EndingCase{"asked to end by the system during the install transaction",
                   [](InstallerHost& host) { host.publish("2.0.0"); },
                   [](InstallerHost& host) {
                     if (!host.delegate->isInstalling()) {
                       return false;
                     }
                     host.delegate->terminationRequested(SIGTERM);
                     return true;
                   },
                   // The transaction, not cut here, runs to its end as the delegate goes.
                   {"installer_opened", "manifest_resolved", "payload_started", "payload_verified",
                    "install_started", "install_succeeded", "payload_cache_removed"},
                   SIGTERM,
                   true},
        EndingCase{"asked to end by the system while Retry searches again",
                   [](InstallerHost& host) {
                     host.publish("2.0.0");
                     fs::create_directories(host.applications() / "Talvo.app" / "Contents");
                   },
                   [](InstallerHost& host) {
                     if (!errorShown(host)) {
                       return false;
                     }
                     host.delegate->window()->action()->click();
                     host.delegate->terminationRequested(SIGINT);
                     return true;
                   },
                   {"installer_opened"},
                   SIGINT,
                   true},
        EndingCase{"after opening the installed application",
                   [](InstallerHost& host) { host.publish("2.0.0"); },
                   [](InstallerHost&) { return true; },
                   {"installer_opened", "manifest_resolved", "payload_started", "payload_verified",
                    "install_started", "install_succeeded", "payload_cache_removed", "app_opened"},
                   std::nullopt}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

// A request that was waiting when the installer started (sent in its first moments) is answered
// before the start-up runs: the installer quits and starts nothing, not even its lock.
TEST(EndsOnQtsOwnQuit, ARequestBeforeTheStartUpStartsNothing) {
  InstallerHost host;
  host.publish("2.0.0");
  auto& delegate = host.makeDelegate();
  delegate.terminationRequested(SIGTERM);
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(host.terminations, 1);
  EXPECT_EQ(delegate.window(), nullptr);
  EXPECT_FALSE(delegate.isActive());
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(fs::exists(host.cache() / "installer.lock"));
  EXPECT_EQ(host.server.requestCount(), 0u);
}

}  // namespace
}  // namespace InstallerTest
