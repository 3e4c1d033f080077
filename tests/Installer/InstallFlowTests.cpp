#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QPushButton>

#include "Installation/StepHook.hpp"
#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "InstallerTestHost.hpp"
#include "Platform/UUID.hpp"
#include "TalvoInstaller/InstallAttempt.hpp"
#include "support/SmallVolume.hpp"
#include "support/TestNames.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
using InstallerCore::InstallerMessage;
using Events = std::vector<std::string>;

const Events firstInstallEvents{"installer_opened",      "manifest_resolved", "payload_started",
                                "payload_verified",      "install_started",   "install_succeeded",
                                "payload_cache_removed", "app_opened"};

std::string imagePath(const std::string& version) {
  return imagePathForTests(version);
}

// The image's name in the private cache: its SHA-512 in hexadecimal.
std::string cachedImageName(const std::string& version) {
  return TalvoTest::sha512Hex(TalvoTest::readFile(suite().releases->image(version))) + ".dmg";
}

std::size_t requestsFor(const TalvoTest::ReleaseServer& server, const std::string& path) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    count += request.path == path ? 1 : 0;
  }
  return count;
}

// The text the installer shows for `message`.
QString shown(const InstallerHost& host, InstallerMessage message) {
  return QString::fromStdString(host.text(message));
}

// Whether the application is launched once, as `version`, before the wait ends.
bool launchedOnceAs(const InstallerHost& host, const std::string& version) {
  return runUntil([&] { return host.launches() == std::vector<std::string>{version}; });
}

std::string installedVersion(const InstallerHost& host) {
  return InstallerCore::ApplicationMetadata::read(host.applications() / "Talvo.app").version;
}

// An installation that an earlier run began and did not finish.
void leavePending(const InstallerHost& host) {
  fs::create_directories(host.cache());
  InstallerCore::PendingInstallation::begin(host.cache(), host.config().channelURL);
}

// Where a test sets aside the property list of the installed copy, so that its identity cannot
// be read.
fs::path setAsideInfo(const InstallerHost& host) {
  return host.directory / "Info.plist.aside";
}

// Starts an installer (with release 2.0.0 published) whose search for an installed copy fails:
// Talvo.app's identity cannot be read. With `copyInstalled` it is release 2.0.0 with its
// property list set aside, else a bundle without one. Its Retry button, or null when none is
// offered.
QPushButton* retryAfterAFailedSearch(InstallerHost& host, bool copyInstalled) {
  const fs::path info = host.applications() / "Talvo.app/Contents/Info.plist";
  if (copyInstalled) {
    host.installDirectly("2.0.0");
    fs::rename(info, setAsideInfo(host));
  } else {
    fs::create_directories(info.parent_path());
  }
  host.publish("2.0.0");
  host.makeDelegate().applicationDidFinishLaunching();
  return retryOffered(host);
}

// Lets the next search succeed: the installed copy gets its property list back, or the bundle
// without one goes.
void mendTheSearch(const InstallerHost& host, bool copyInstalled) {
  if (copyInstalled) {
    fs::rename(setAsideInfo(host), host.applications() / "Talvo.app/Contents/Info.plist");
  } else {
    fs::remove_all(host.applications() / "Talvo.app");
  }
}

TEST(InstallFlow, FirstInstallDownloadsVerifiesInstallsOpensAndQuits) {
  InstallerHost host;
  host.publish("2.0.0");
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events(), firstInstallEvents);
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_EQ(installedVersion(host), "2.0.0");
  EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
  // The image went with the installation; the marker too.
  EXPECT_FALSE(fs::exists(host.cache() / cachedImageName("2.0.0")));
  EXPECT_FALSE(fs::exists(host.cache() / (cachedImageName("2.0.0") + ".etag")));
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  ASSERT_NE(host.delegate->window(), nullptr);
  EXPECT_FALSE(host.delegate->window()->isVisible());
  EXPECT_TRUE(host.alerts.empty());
}

TEST(InstallFlow, ACurrentCopyIsOpenedWithoutAWindowOrARequest) {
  InstallerHost host;
  host.installDirectly("2.0.0");
  host.publish("2.0.0");
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events(), (Events{"installer_opened", "existing_app_opened"}));
  EXPECT_EQ(host.delegate->window(), nullptr);
  EXPECT_EQ(host.server.requestCount(), 0u);
  EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
}

TEST(InstallFlow, APendingInstallationIsCarriedOnEvenWithACopyInstalled) {
  InstallerHost host;
  host.installDirectly("1.0.0");
  host.publish("2.0.0");
  leavePending(host);
  ASSERT_TRUE(host.runToEnd());

  Events expected = firstInstallEvents;
  expected.insert(expected.begin() + 1, "pending_install_resumed");
  EXPECT_EQ(host.events(), expected);
  EXPECT_EQ(installedVersion(host), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
}

TEST(InstallFlow, APendingInstallationOfTheCurrentReleaseOpensTheCopyWithoutDownloading) {
  InstallerHost host;
  host.installDirectly("2.0.0");
  host.publish("2.0.0");
  leavePending(host);
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events(), (Events{"installer_opened", "pending_install_resumed",
                                   "manifest_resolved", "app_opened"}));
  EXPECT_EQ(requestsFor(host.server, imagePath("2.0.0")), 0u);
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::opening));
}

TEST(InstallFlow, AReleaseForANewerSystemIsRefusedBeforeItsImageIsFetched) {
  InstallerHost host("11.6.0");
  host.publish("2.0.0", "12.0");
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_NE(retryOffered(host), nullptr);

  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "installer_failed"}));
  EXPECT_EQ(host.loggedErrors(), (Events{"This macOS version is not supported"}));
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::unsupported_error));
  EXPECT_EQ(requestsFor(host.server, imagePath("2.0.0")), 0u);
  EXPECT_TRUE(host.delegate->window()->action()->isEnabled());
  EXPECT_FALSE(host.delegate->window()->bar()->isVisible());
  EXPECT_EQ(host.terminations, 0);
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
}

// The release's minimum is itself supported: a system of exactly that version installs it.
TEST(InstallFlow, AReleaseForExactlyThisSystemIsInstalled) {
  InstallerHost host("12.0.0");
  host.publish("2.0.0", "12.0");
  ASSERT_TRUE(host.runToEnd());
  EXPECT_EQ(host.events(), firstInstallEvents);
  EXPECT_EQ(installedVersion(host), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
}

// A close that arrives as the download ends, after the attempt's last look at the cancellation
// before it asks to enter the install phase, is still seen by the main thread before anything is
// installed: the main thread is held, when the download's progress reaches it, until the attempt
// has recorded the verified image, and only then is the window closed.
TEST(InstallFlow, ACloseAfterTheDownloadsEndInstallsNothing) {
  InstallerHost host;
  host.publish("2.0.0");
  auto& delegate = host.makeDelegate();
  bool closed = false;
  QObject::connect(&delegate, &TalvoInstaller::AppDelegate::downloadProgressShown, [&] {
    if (closed) {
      return;
    }
    const auto verified = [&] {
      const auto events = host.events();
      return std::find(events.begin(), events.end(), "payload_verified") != events.end();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!verified() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(verified());
    closed = true;
    EXPECT_FALSE(delegate.windowShouldClose());
  });
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_TRUE(closed);
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started",
                                   "payload_verified", "cancelled"}));
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
  // What was downloaded stays for the next run.
  EXPECT_TRUE(fs::exists(host.cache() / cachedImageName("2.0.0")));
}

// The attempt itself looks at the cancellation once the download is over: a close that the
// downloader could not see (its image was already whole in the cache, so nothing was fetched)
// ends the attempt before it asks to install. The close comes while the attempt's recovery puts a
// set-aside copy back, the last thing before the download.
TEST(InstallFlow, TheAttemptLooksAtACloseOnceTheDownloadIsOver) {
  InstallerHost host;
  host.publish("2.0.0");
  host.installDirectly("1.0.0");
  // An update to 2.0.0 that died with its old copy set aside and the new one not moved in.
  const auto staging = host.applications() / (".talvo-install-" + Platform::randomUUID());
  fs::create_directory(staging);
  fs::permissions(staging, fs::perms::owner_all);
  TalvoTest::writeFile(staging / "transaction.json",
                       R"({"target":"Talvo.app","phase":"replacing","version":"2.0.0"})");
  fs::rename(host.applications() / "Talvo.app", staging / "previous.app");
  fs::create_directories(host.cache());
  fs::copy_file(suite().releases->image("2.0.0"), host.cache() / cachedImageName("2.0.0"));

  auto cancellation = std::make_shared<InstallerCore::Cancellation>();
  TalvoInstaller::AttemptSettings settings{host.config(), host.system, host.applications(),
                                           host.server.transport(), cancellation};
  InstallationTest::onFileStep(
      [&](Platform::Testing::FileStep step, const fs::path& first, const fs::path&) {
        if (step == Platform::Testing::FileStep::renamed && first == staging / "previous.app") {
          cancellation->cancel();
        }
        return 0;
      });
  TalvoInstaller::AttemptCallbacks callbacks;
  bool enteredInstallPhase = false;
  std::string outcome;
  callbacks.progress = [](std::int64_t, std::int64_t) {};
  callbacks.enterInstallPhase = [&] { enteredInstallPhase = true; };
  callbacks.installMessage = [](InstallerMessage) {};
  callbacks.alreadyInstalled = [&](const fs::path&) { outcome = "already installed"; };
  callbacks.succeeded = [&](const fs::path&) { outcome = "installed"; };
  callbacks.failed = [&](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      outcome = failure.what();
    }
  };
  TalvoInstaller::runInstallAttempt(settings, callbacks);
  InstallationTest::onFileStep(nullptr);
  EXPECT_EQ(outcome, "Download paused. Open the installer again to resume.");
  EXPECT_FALSE(enteredInstallPhase);
  EXPECT_EQ(installedVersion(host), "1.0.0");
  EXPECT_EQ(host.events().back(), "cancelled");
}

TEST(InstallFlow, RetryAfterTheServerCameBackInstalls) {
  InstallerHost host;
  host.publish("2.0.0");
  TalvoTest::Fault unavailable;
  unavailable.status = 503;
  // Unavailable for every attempt of the feed's retries, which are not waited out.
  host.server.queueFaults(feedPath, {unavailable, unavailable, unavailable, unavailable});
  host.downloadTiming = InstallerHost::withoutPauses();
  host.makeDelegate().applicationDidFinishLaunching();
  QPushButton* retry = retryOffered(host);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::network_error));
  EXPECT_EQ(host.events(), (Events{"installer_opened", "installer_failed"}));
  // The pending marker stays until an attempt completes.
  EXPECT_TRUE(fs::exists(host.cache() / "pending-install"));

  const int before = host.terminations;
  retry->click();
  EXPECT_FALSE(retry->isVisible());
  ASSERT_TRUE(runUntil([&] { return host.terminations > before; }));
  Events expected = firstInstallEvents;
  expected.insert(expected.begin() + 1, "installer_failed");
  EXPECT_EQ(host.events(), expected);
  EXPECT_EQ(host.loggedErrors().size(), 1u) << "only the failure carries a reason";
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_EQ(requestsFor(host.server, feedPath), 5u);
}

// A server whose certificate fails verification: the same certificate would come back on every
// retry, so the attempt ends at the first, and the log says why.
TEST(InstallFlow, ACertificateThatFailsVerificationEndsTheAttemptAtOnceWithItsReason) {
  InstallerHost host;
  host.publish("2.0.0");
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "Somebody Else"}};
  request.certificateAuthority = true;
  host.caFile = host.directory / "other-ca.pem";
  TalvoTest::TestCertificate::selfSigned(request).writeCertificate(host.caFile);
  auto pauses = std::make_shared<std::atomic<int>>(0);
  host.downloadTiming = InstallerHost::withoutPauses();
  host.downloadTiming->pause = [pauses](std::chrono::milliseconds,
                                        const InstallerCore::Cancellation& cancel) {
    ++*pauses;
    cancel.check();
  };
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_NE(retryOffered(host), nullptr);
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::network_error));
  EXPECT_EQ(host.events(), (Events{"installer_opened", "installer_failed"}));
  const auto errors = host.loggedErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("certificate"), std::string::npos) << errors[0];
  EXPECT_EQ(*pauses, 0) << "retried";
}

// A captive portal's page in place of the feed: the network message at once, its reason in the
// log; once the portal lets the feed through (here gzip-coded by a proxy), Retry installs.
TEST(InstallFlow, AWebPageForTheFeedShowsTheNetworkMessageAndACodedFeedInstalls) {
  InstallerHost host;
  host.publish("2.0.0");
  TalvoTest::Fault portal;
  portal.contentType = "text/html; charset=utf-8";
  host.server.queueFaults(feedPath, {portal});
  host.makeDelegate().applicationDidFinishLaunching();
  QPushButton* retry = retryOffered(host);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::network_error));
  EXPECT_EQ(host.loggedErrors(), (Events{"Release server answered with a web page"}));
  EXPECT_EQ(requestsFor(host.server, feedPath), 1u) << "not retried";

  TalvoTest::Fault coded;
  coded.gzip = true;
  host.server.queueFaults(feedPath, {coded});
  const int before = host.terminations;
  retry->click();
  ASSERT_TRUE(runUntil([&] { return host.terminations > before; }));
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_EQ(host.loggedErrors().size(), 1u);
}

TEST(InstallFlow, CloseDuringTheDownloadSavesWhatCameAndQuitsWithoutAnError) {
  InstallerHost host;
  host.publish("2.0.0");
  const std::int64_t imageSize =
      static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0")));
  TalvoTest::Fault stall;
  stall.stallAfter = imageSize / 3;
  host.server.setPersistentFault(imagePath("2.0.0"), stall);
  host.makeDelegate().applicationDidFinishLaunching();
  const QString downloading = shown(host, InstallerMessage::downloading);
  ASSERT_TRUE(runUntil([&] { return host.statusText() == downloading; }));

  EXPECT_FALSE(host.delegate->windowShouldClose());
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::saving));
  EXPECT_TRUE(host.delegate->isClosing());
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  host.server.releaseStalls();

  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "manifest_resolved", "payload_started", "cancelled"}));
  EXPECT_FALSE(host.delegate->window()->action()->isVisible());
  const fs::path partial = host.cache() / cachedImageName("2.0.0");
  ASSERT_TRUE(fs::exists(partial));
  EXPECT_GT(static_cast<std::int64_t>(fs::file_size(partial)), 0);
  EXPECT_LT(static_cast<std::int64_t>(fs::file_size(partial)), imageSize);
  EXPECT_TRUE(fs::exists(host.cache() / "pending-install"));
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
}

// The close comes after the download has been verified and before the main thread has taken the
// attempt's request to install (the main thread is held in the last progress until the attempt
// has recorded "payload_verified"): the request is refused, the attempt stops and nothing is
// installed.
TEST(InstallFlow, ACloseAsTheDownloadEndsRefusesTheInstall) {
  InstallerHost host;
  host.publish("2.0.0");
  auto& delegate = host.makeDelegate();
  bool closed = false;
  QObject::connect(&delegate, &TalvoInstaller::AppDelegate::downloadProgressShown, [&] {
    if (closed || host.delegate->window()->percentage()->text() !=
                      QString::fromStdString(host.strings.percent(1.0))) {
      return;
    }
    closed = true;
    const QDeadlineTimer deadline(std::chrono::seconds(30));
    while (host.events().back() != "payload_verified" && !deadline.hasExpired()) {
      QThread::msleep(5);
    }
    EXPECT_FALSE(host.delegate->windowShouldClose());
  });
  ASSERT_TRUE(host.runToEnd());
  EXPECT_TRUE(closed);
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started",
                                   "payload_verified", "cancelled"}));
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
  EXPECT_TRUE(fs::exists(host.cache() / "pending-install"));
}

TEST(InstallFlow, CloseDuringTheInstallTransactionOnlyBeeps) {
  InstallerHost host;
  host.publish("2.0.0");
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.delegate->isInstalling(); }));
  EXPECT_FALSE(host.delegate->windowShouldClose());
  EXPECT_FALSE(host.delegate->isClosing());
  EXPECT_TRUE(host.delegate->isInstalling());
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  EXPECT_EQ(host.events(), firstInstallEvents);
}

TEST(InstallFlow, CloseWithAnErrorShownQuitsAtOnce) {
  InstallerHost host("11.0.0");
  host.publish("2.0.0", "12.0");
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.delegate->window() && !host.delegate->isActive(); }));
  EXPECT_TRUE(host.delegate->windowShouldClose());
  EXPECT_EQ(host.terminations, 1);
}

TEST(InstallFlow, ATamperedImageShowsTheVerificationMessageAndInstallsNothing) {
  InstallerHost host;
  host.publish("2.0.0");
  std::string bytes = TalvoTest::readFile(suite().releases->image("2.0.0"));
  bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
  host.server.publish(imagePath("2.0.0"), bytes);
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_NE(retryOffered(host), nullptr);
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::verification_error));
  EXPECT_EQ(host.events(), (Events{"installer_opened", "manifest_resolved", "payload_started",
                                   "installer_failed"}));
  EXPECT_FALSE(fs::exists(host.applications() / "Talvo.app"));
  EXPECT_EQ(host.terminations, 0);
}

TEST(InstallFlow, RetryAfterAFailedSearchSearchesAgain) {
  InstallerHost host;
  QPushButton* retry = retryAfterAFailedSearch(host, /*copyInstalled=*/true);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(host.events(), Events{"installer_opened"});
  EXPECT_EQ(host.server.requestCount(), 0u);
  EXPECT_TRUE(retry->isEnabled());

  // Retry looks for the installed copy again rather than downloading; this time it opens it.
  mendTheSearch(host, /*copyInstalled=*/true);
  const int before = host.terminations;
  retry->click();
  EXPECT_FALSE(retry->isEnabled());
  ASSERT_TRUE(runUntil([&] { return host.terminations > before; }));
  EXPECT_EQ(host.events(), (Events{"installer_opened", "existing_app_opened"}));
  EXPECT_EQ(host.server.requestCount(), 0u);
  EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
}

// While it is in force, the threads that this thread starts run as on a processor of another
// kind (a 32-bit personality: the machine name changes). The release's program is universal with
// code for this machine only, so an application opened from such a thread cannot start: the
// workspace finds no code for that processor. A personality belongs to one thread and the ones
// it starts later, so threads already running are not affected.
class ForeignProcessor {
 public:
  ForeignProcessor() : previous_(::personality(0xffffffff)) {
    if (previous_ != -1 && ::personality((previous_ & ~PER_MASK) | PER_LINUX32) != -1) {
      inForce_ = true;
    }
  }
  ~ForeignProcessor() { end(); }
  ForeignProcessor(const ForeignProcessor&) = delete;
  ForeignProcessor& operator=(const ForeignProcessor&) = delete;

  bool inForce() const { return inForce_; }
  void end() {
    if (inForce_) {
      ::personality(static_cast<unsigned long>(previous_));
      inForce_ = false;
    }
  }

 private:
  int previous_;
  bool inForce_ = false;
};

struct OpenFailureCase {
  const char* what;
  bool copyInstalled;  // a current copy is installed and an installation is pending
  Events untilOpened;  // the events before the first try to open the application
};

void PrintTo(const OpenFailureCase& row, std::ostream* out) {
  *out << row.what;
}

class OpeningFails : public ::testing::TestWithParam<OpenFailureCase> {};

// Once a trusted copy is in place, Retry after a failed open only opens it again: no search,
// no feed, no image, no installation.
TEST_P(OpeningFails, RetryOnlyOpensAgain) {
  const OpenFailureCase& row = GetParam();
  if (!ForeignProcessor().inForce()) {
    GTEST_SKIP() << "this kernel runs no other processor's personality";
  }
  InstallerHost host;
  if (row.copyInstalled) {
    host.installDirectly("2.0.0");
    leavePending(host);
  }
  host.publish("2.0.0");
  // The feed is held until the attempt runs on its own thread; the opening that follows is
  // started from this one.
  TalvoTest::Fault held;
  held.stallAfter = 0;
  host.server.queueFaults(feedPath, {held});
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.server.stalledCount() == 1; }));
  ForeignProcessor foreign;
  ASSERT_TRUE(foreign.inForce());
  host.server.releaseStalls();
  QPushButton* retry = retryOffered(host);
  ASSERT_NE(retry, nullptr);
  foreign.end();

  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::launch_error));
  EXPECT_TRUE(retry->isEnabled());
  EXPECT_EQ(host.events(), row.untilOpened);
  EXPECT_TRUE(host.launches().empty());
  EXPECT_EQ(host.terminations, 0);
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  const std::size_t requests = host.server.requestCount();

  retry->click();
  EXPECT_FALSE(retry->isVisible());
  EXPECT_EQ(host.statusText(), shown(host, InstallerMessage::opening));
  ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
  Events expected = row.untilOpened;
  expected.push_back("app_opened");
  EXPECT_EQ(host.events(), expected);
  EXPECT_EQ(host.server.requestCount(), requests);
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
  EXPECT_TRUE(host.installedCopyVerifies());
}

INSTANTIATE_TEST_SUITE_P(
    Flow, OpeningFails,
    ::testing::Values(OpenFailureCase{"a current copy found by the attempt",
                                      true,
                                      {"installer_opened", "pending_install_resumed",
                                       "manifest_resolved"}},
                      OpenFailureCase{"a copy just installed",
                                      false,
                                      {"installer_opened", "manifest_resolved", "payload_started",
                                       "payload_verified", "install_started", "install_succeeded",
                                       "payload_cache_removed"}}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

struct RepeatedSearchCase {
  const char* what;
  bool copyInstalled;
  bool searchFailsAgain;  // the installed copy's identity still cannot be read
  Events events;
};

void PrintTo(const RepeatedSearchCase& row, std::ostream* out) {
  *out << row.what;
}

class CloseDuringARepeatedSearch : public ::testing::TestWithParam<RepeatedSearchCase> {};

// The search has no cancellation point and runs to its end; what it finds then decides how the
// installer ends, but it always ends: no error, no attempt, nothing written.
TEST_P(CloseDuringARepeatedSearch, QuitsWhenTheSearchAnswers) {
  const RepeatedSearchCase& row = GetParam();
  InstallerHost host;
  QPushButton* retry = retryAfterAFailedSearch(host, row.copyInstalled);
  ASSERT_NE(retry, nullptr);
  if (!row.searchFailsAgain) {
    mendTheSearch(host, row.copyInstalled);
  }

  // The search's answer reaches this thread only through its event queue, so the close comes
  // while the search is still running.
  retry->click();
  ASSERT_TRUE(host.delegate->isActive());
  EXPECT_FALSE(host.delegate->windowShouldClose());
  EXPECT_TRUE(host.delegate->isClosing());
  const QString saving = shown(host, InstallerMessage::saving);
  EXPECT_EQ(host.statusText(), saving);
  ASSERT_TRUE(runUntil([&] { return host.terminations > 0; }));
  EXPECT_EQ(host.statusText(), saving);
  // Ended once, and the delegate goes at once: nothing of the search is left running.
  host.delegate.reset();
  EXPECT_EQ(host.terminations, 1);

  EXPECT_EQ(host.events(), row.events);
  EXPECT_EQ(host.server.requestCount(), 0u);
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_FALSE(fs::exists(host.cache() / "pending-install"));
  EXPECT_FALSE(fs::exists(host.cache() / cachedImageName("2.0.0")));
  EXPECT_EQ(fs::exists(host.applications() / "Talvo.app"),
            row.copyInstalled || row.searchFailsAgain);
  if (row.copyInstalled) {
    EXPECT_TRUE(launchedOnceAs(host, "2.0.0"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flow, CloseDuringARepeatedSearch,
    ::testing::Values(
        RepeatedSearchCase{"the search finds nothing", false, false, {"installer_opened"}},
        RepeatedSearchCase{"the search fails again", false, true, {"installer_opened"}},
        RepeatedSearchCase{"the search finds the current copy",
                           true,
                           false,
                           {"installer_opened", "existing_app_opened"}}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

TEST(StartUp, TheLockFileIsCreatedEmptyForTheOwnerOnly) {
  InstallerHost host;
  host.installDirectly("2.0.0");
  ASSERT_TRUE(host.runToEnd());
  struct stat status {};
  ASSERT_EQ(::lstat((host.cache() / "installer.lock").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 0);
}

// What stands at the lock's name before an installer starts, and what it then makes of it.
struct LockCase {
  const char* what;
  std::function<void(const InstallerHost& host, const fs::path& lock)> plant;
  bool runs;           // the installer takes the lock and goes on; else the generic alert
  std::string logged;  // what the log line of a refused start names
};

void PrintTo(const LockCase& row, std::ostream* out) {
  *out << row.what;
}

class WhatStandsAtTheLock : public ::testing::TestWithParam<LockCase> {};

// Only a regular file can be another installer's lock: a link or a directory at its name is
// removed (never followed) instead of blocking every run, and a lock file that cannot be made
// is logged with its own cause while the user sees the generic message.
TEST_P(WhatStandsAtTheLock, IsTakenOverOnlyWhenItCannotBeAnInstallersLock) {
  const LockCase& row = GetParam();
  InstallerHost host;
  host.installDirectly("2.0.0");
  const fs::path target = host.directory / "elsewhere";
  TalvoTest::writeFile(target, "not a lock");
  const fs::path lock = host.cache() / "installer.lock";
  row.plant(host, lock);

  testing::internal::CaptureStderr();
  host.makeDelegate().applicationDidFinishLaunching();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(TalvoTest::readFile(target), "not a lock");
  if (row.runs) {
    ASSERT_TRUE(runUntil([&] { return host.terminations == 1; }));
    EXPECT_TRUE(host.alerts.empty());
    EXPECT_EQ(host.events(), (Events{"installer_opened", "existing_app_opened"}));
    struct stat status {};
    ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    return;
  }
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0], shown(host, InstallerMessage::generic_error));
  EXPECT_EQ(host.terminations, 1);
  EXPECT_TRUE(host.events().empty());
  EXPECT_NE(log.find("Installer startup failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(row.logged), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, WhatStandsAtTheLock,
    ::testing::Values(
        LockCase{"a link to a file",
                 [](const auto& host, const fs::path& lock) {
                   fs::create_symlink(host.directory / "elsewhere", lock);
                 },
                 true, ""},
        LockCase{"a dangling link",
                 [](const auto& host, const fs::path& lock) {
                   fs::create_symlink(host.directory / "absent", lock);
                 },
                 true, ""},
        LockCase{"an empty directory",
                 [](const auto&, const fs::path& lock) { fs::create_directory(lock); }, true, ""},
        // What is inside may be anyone's: nothing below the name is removed.
        LockCase{"a directory with something in it",
                 [](const auto&, const fs::path& lock) {
                   fs::create_directory(lock);
                   TalvoTest::writeFile(lock / "inside", "x");
                 },
                 false, std::make_error_code(std::errc::is_a_directory).message()},
        LockCase{"a link to a directory",
                 [](const auto& host, const fs::path& lock) {
                   fs::create_directory_symlink(host.directory.path(), lock);
                 },
                 true, ""}),
    [](const auto& info) { return TalvoTest::testName(info.param.what); });

TEST(StartUp, ACacheVolumeOutOfFilesIsLoggedWithItsOwnError) {
  InstallerHost host;
  TalvoTest::SmallVolume volume(host.system.cachesDirectory, "size=1m,mode=0755");
  if (!volume.mounted()) {
    GTEST_SKIP() << "mounting a scratch file system is not permitted here";
  }
  fs::create_directories(host.cache());
  volume.remount("size=1m,nr_inodes=" + std::to_string(volume.filesUsed()));

  testing::internal::CaptureStderr();
  host.makeDelegate().applicationDidFinishLaunching();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0], shown(host, InstallerMessage::generic_error));
  EXPECT_EQ(host.terminations, 1);
  EXPECT_NE(log.find("Installer startup failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(std::make_error_code(std::errc::no_space_on_device).message()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Another Talvo installer is already running"), std::string::npos) << log;
  host.delegate.reset();
}

}  // namespace
}  // namespace InstallerTest
