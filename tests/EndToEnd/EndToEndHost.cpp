/*
 * Holds the shared setup for tests that run the installer against a local nginx. Construction
 * takes a machine-wide lock, then creates a test authority and a server certificate signed by it.
 * A test publishes releases into the served directory, starts the server, and either runs the
 * installer as a separate process or builds its delegate inside the test process. Both ways use
 * the same configuration file, port and authority file. The remaining queries read results back
 * from disk, from the server's log or from system tools, so they also work for runs in another
 * process.
 */
#include "EndToEndHost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cerrno>

#include <QEventLoop>
#include <QTimer>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/Workspace.hpp"
#include "support/ReleaseServer.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {

namespace fs = std::filesystem;

namespace {

// The port and the authority file are fixed, so test processes have to take turns. flock blocks
// here until the previous holder closes its descriptor, and the caller keeps the lock for as long
// as it keeps the returned one.
Platform::FileDescriptor lockThePort() {
  const std::string name = "/tmp/talvo-end-to-end-" + std::to_string(TALVO_E2E_PORT) + ".lock";
  // Without O_CLOEXEC, programs started by the tests would inherit the descriptor and could hold
  // the lock after this process has let it go.
  Platform::FileDescriptor lock(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock) {
    // A signal can interrupt the wait; only that error is retried.
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return lock;
}

TalvoTest::TestCertificate makeAuthority() {
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "Talvo End-to-End Test CA"}};
  request.certificateAuthority = true;
  return TalvoTest::TestCertificate::selfSigned(request);
}

}  // namespace

EndToEndHost::EndToEndHost()
    : portLock(lockThePort()),
      system(TalvoTest::hostProfile(suite().base, suite().platformRoot)),
      authority_(makeAuthority()),
      served_(directory / "served") {
  // The staging transport of the installer under test trusts the file at this fixed place.
  fs::create_directories(fs::path(TALVO_E2E_CA_FILE).parent_path());
  authority_.writeCertificate(TALVO_E2E_CA_FILE);
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "downloads.talvo.test"}};
  // This must be the host name that transport() redirects, or certificate verification fails.
  request.dnsNames = {"downloads.talvo.test"};
  request.extendedKeyUsage = {"serverAuth"};
  const auto server = authority_.issue(request);
  server.writeCertificate(directory / "server.pem");
  server.writePrivateKey(directory / "server.key");
  fs::create_directories(served_ / "desktop" / "mac");
}

// Adds to what is already served: a file with the same name is replaced, while files of earlier
// releases with other names stay available.
void EndToEndHost::publish(const std::string& version, const std::string& minimumOS) {
  const fs::path release = suite().releases->release(version, minimumOS);
  for (const auto& entry : fs::directory_iterator(release)) {
    fs::copy_file(entry.path(), served_ / "desktop" / "mac" / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
}

fs::path EndToEndHost::servedImage(const std::string& version) const {
  return served_ / "desktop" / "mac" / suite().releases->image(version).filename();
}

// The name is derived from the content: 128 hex digits of SHA-512 plus ".dmg", 132 characters. It
// hashes the original image, so changing the served copy in a test does not change the expected
// name.
std::string EndToEndHost::cachedImageName(const std::string& version) const {
  return TalvoTest::sha512Hex(TalvoTest::readFile(suite().releases->image(version))) + ".dmg";
}

void EndToEndHost::startServer(const std::string& extra) {
  // Destroys the old server first. Assignment alone would construct the new one while the old
  // still existed, with the same port and directory.
  nginx_.reset();
  nginx_ = std::make_unique<Nginx>(directory / "nginx", served_, TALVO_E2E_PORT,
                                   directory / "server.pem", directory / "server.key", extra);
  nginx_->start();
}

// Uses a temporary object that is never started, just to read the log in the shared directory, so
// it needs no running server and no certificates.
std::vector<AccessLogEntry> EndToEndHost::requests() const {
  return Nginx(directory / "nginx", served_, TALVO_E2E_PORT, {}, {}).accessLog();
}

fs::path EndToEndHost::installer() const {
  return fs::path(TALVO_E2E_BUNDLE) / "Contents" / "MacOS" / "TalvoInstaller";
}

// Gives up after 30 seconds without reporting it, so returning is no proof that the application
// has quit.
void EndToEndHost::waitForTheApplicationToQuit() const {
  const std::string bundleID = config().bundleID;
  eventually([&] { return Platform::Workspace::runningApplications(bundleID).empty(); },
             std::chrono::seconds(30));
}

std::unique_ptr<InstallerRun> EndToEndHost::startInstaller(
    const std::string& name, const fs::path& program,
    const std::map<std::string, std::string>& environment) {
  waitForTheApplicationToQuit();
  return std::make_unique<InstallerRun>(program.empty() ? installer() : program,
                                        std::vector<std::string>{}, environment, directory / "logs",
                                        name);
}

// Returns -1 if the installer is still running after two minutes, otherwise its exit status. Both
// -1 and a nonzero status are recorded as test failures, but the test continues.
int EndToEndHost::runInstaller(const std::string& name) {
  auto run = startInstaller(name);
  const auto status = run->waitForExit(std::chrono::minutes(2));
  if (!status) {
    ADD_FAILURE() << name << " did not end; its errors:\n" << run->error();
    return -1;
  }
  if (*status != 0) {
    ADD_FAILURE() << name << " ended with status " << *status << "; its errors:\n" << run->error();
  }
  return *status;
}

InstallerCore::Config EndToEndHost::config() const {
  return InstallerCore::Config::decode(TalvoTest::readFile(TALVO_E2E_CONFIG));
}

InstallerCore::TransportOptions EndToEndHost::transport() const {
  return {{"downloads.talvo.test:443:127.0.0.1:" + std::to_string(TALVO_E2E_PORT)},
          TALVO_E2E_CA_FILE};
}

// The returned reference is valid until the next call, which destroys the delegate before waiting
// and building another. The callbacks capture this host, and their counts and messages accumulate
// across delegates.
TalvoInstaller::AppDelegate& EndToEndHost::makeDelegate(
    const std::optional<InstallerCore::TransportOptions>& otherServer) {
  delegate.reset();
  waitForTheApplicationToQuit();
  TalvoInstaller::AppDelegate::Environment environment;
  environment.system = system;
  environment.transport = otherServer ? *otherServer : transport();
  environment.preferredLanguages = {QStringLiteral("en-US")};
  // The bundle's resources, as the installer has them: the intro video plays, so that the
  // main-thread watchdog sees what starting the media framework costs.
  environment.resourcesDirectory = QStringLiteral(TALVO_E2E_BUNDLE "/Contents/Resources");
  // Only counts the request, so the test process survives it.
  environment.terminate = [this] { ++terminations; };
  environment.alert = [this](const QString& message, const std::function<bool()>& over) {
    alerts.push_back(message);
    alertOver = over;
  };
  delegate = std::make_unique<TalvoInstaller::AppDelegate>(config(), environment, strings);
  return *delegate;
}

fs::path EndToEndHost::cache() const {
  return InstallerCore::privateCache(system);
}

std::vector<std::string> EndToEndHost::events() const {
  return TalvoTest::loggedEvents(cache() / "events.jsonl");
}

std::vector<std::string> EndToEndHost::launches() const {
  return TalvoTest::sampleLaunches(suite().home, applications());
}

// A missing application and unreadable metadata both give nullopt.
std::optional<std::string> EndToEndHost::installedVersion() const {
  try {
    return InstallerCore::ApplicationMetadata::read(applications() / "Talvo.app").version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool EndToEndHost::installedCopyVerifies() const {
  const auto configuration = config();
  const std::string requirement =
      "anchor apple generic and identifier \"" + configuration.bundleID +
      "\" and certificate leaf[subject.OU] = \"" + configuration.macTeamID + "\"";
  auto verified = TalvoTest::runTool(TalvoTest::toolPath("codesign"),
                                     {"--verify", "--strict", "--deep", "--requirement",
                                      requirement, (applications() / "Talvo.app").string()});
  return verified.status == 0;
}

// An empty list can also mean that hdiutil failed.
std::vector<std::string> EndToEndHost::attachedVolumes() const {
  auto information = TalvoTest::runTool(system.hdiutil, {"info", "-plist"});
  if (information.status != 0) {
    return {};
  }
  return Platform::DiskImageInfo::attachedMountPoints(
      Platform::PropertyList::parse(information.output));
}

void EndToEndHost::leavePendingMarker() const {
  fs::create_directories(cache());
  InstallerCore::PendingInstallation::begin(cache(), config().channelURL);
}

// If 400 of 1000 bytes were already there, the last request must ask for "bytes=400-" and get
// status 206 with 600 bytes.
void EndToEndHost::expectTheLastRequestResumed(const std::string& version,
                                               std::int64_t from) const {
  const auto log = requests();
  // Ends only this function, before back() would be called on an empty log.
  ASSERT_FALSE(log.empty());
  const auto& last = log.back();
  EXPECT_EQ(fs::path(last.path).filename(), servedImage(version).filename());
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.range, "bytes=" + std::to_string(from) + "-");
  EXPECT_EQ(last.bodyBytes, static_cast<std::int64_t>(fs::file_size(servedImage(version))) - from);
}

// Rereads the log at each poll and looks at its last entry only, so an event quickly followed by
// another can be missed.
bool lastEventBecomes(const EndToEndHost& host, const std::string& event,
                      std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const auto events = host.events();
        return !events.empty() && events.back() == event;
      },
      timeout);
}

// Checks the condition before the deadline, so one that already holds succeeds even with a zero
// timeout. Between checks it runs the event loop for about 2 ms; plain sleeping would keep this
// thread's timers and queued events from being delivered.
bool runEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

}  // namespace EndToEnd
