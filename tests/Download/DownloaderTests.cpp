#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DownloadFixture.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Downloader;
using TalvoTest::Fault;

using std::chrono::milliseconds;

// The downloader with its pauses taken over: each is recorded and returns at once (or throws,
// when the download is cancelled), so that the retry tests wait for nothing.
class DownloaderTest : public DownloadTest {
 protected:
  std::string download(const InstallerCore::Artifact& artifact,
                       const std::optional<InstallerCore::TransportOptions>& transport) {
    Downloader downloader(config, cancel, transport);
    InstallerCore::DownloadTiming timing;
    timing.stallWindow = stallWindow;
    timing.idleLimit = idleLimit;
    timing.pause = [this](milliseconds pause, const InstallerCore::Cancellation& cancel) {
      std::lock_guard guard(pausesMutex);
      pauses.push_back(pause);
      cancel.check();
    };
    InstallerCore::useTiming(downloader, timing);
    return failureOf([&] { downloader.download(artifact, file, progress.callback()); });
  }
  std::string download(const InstallerCore::Artifact& artifact) {
    return download(artifact, server.transport());
  }
  std::string download() { return download(artifact()); }
  std::vector<milliseconds> pausesAsked() {
    std::lock_guard guard(pausesMutex);
    return pauses;
  }

  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> result;
    for (const auto& request : server.requests()) {
      result.push_back(request.header("Range"));
    }
    return result;
  }

  ProgressLog progress;
  std::mutex pausesMutex;
  std::vector<milliseconds> pauses;
  milliseconds stallWindow = InstallerCore::DownloadTiming{}.stallWindow;
  milliseconds idleLimit = InstallerCore::DownloadTiming{}.idleLimit;
};

TEST_F(DownloaderTest, AFinishedFileIsReusedWithoutAnyRequest) {
  TalvoTest::writeFile(file, image);
  EXPECT_EQ(download(), "");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(progress.reports().empty());
}

TEST_F(DownloaderTest, AFileThatCannotBeAPrefixIsFetchedWhole) {
  for (std::size_t size : {imageSize, imageSize + 1}) {
    SCOPED_TRACE(size);
    TalvoTest::writeFile(file, std::string(size, 'z'));
    TalvoTest::writeFile(validator(), imageETag);
    std::size_t before = server.requestCount();
    EXPECT_EQ(download(), "");
    EXPECT_TRUE(fileContents() == image);
    ASSERT_EQ(server.requestCount(), before + 1);
    EXPECT_FALSE(server.requests().back().header("Range"));
  }
}

TEST_F(DownloaderTest, APartialFileIsResumedAndCountedInProgress) {
  const std::size_t half = imageSize / 2;
  TalvoTest::writeFile(file, image.substr(0, half));
  TalvoTest::writeFile(validator(), imageETag);
  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image);
  ASSERT_EQ(ranges(),
            (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(half) + "-"}));
  EXPECT_EQ(server.requests()[0].header("If-Range"), imageETag);
  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  for (const auto& [received, total] : reports) {
    EXPECT_GT(received, static_cast<std::int64_t>(half));
    EXPECT_EQ(total, static_cast<std::int64_t>(imageSize));
  }
}

// Faults on the first attempts, then a healthy server: which failure ends the download, after how
// many requests, and what the file holds then. Every retry resumes exactly where the file ends,
// and a verified result is the image with no byte duplicated or missing.
struct PolicyCase {
  const char* name;
  std::vector<Fault> faults;  // one per request, then a healthy server
  std::string failure;        // "" for a verified image
  std::size_t requests;
  std::vector<std::optional<std::string>> ranges;  // the Range of each request, when checked
};

Fault tooMany() {
  Fault fault;
  fault.extraBytes = 1;
  return fault;
}
Fault tooFew() {
  Fault fault;
  fault.extraBytes = -1;
  return fault;
}
Fault noContentRange() {
  Fault fault;
  fault.omitContentRange = true;
  return fault;
}
Fault slowThenCut() {
  Fault fault;
  fault.chunkDelay = std::chrono::milliseconds(5);
  fault.chunkSize = 8192;
  fault.dropAfter = 30'000;
  return fault;
}
Fault movedAway() {
  Fault fault;
  fault.redirectTo = "https://" + foreignHost + "/desktop/mac/Talvo-2.0.0-arm64.dmg";
  return fault;
}
Fault gzipEncoded() {
  Fault fault;
  fault.gzip = true;
  fault.dropAfter = 2000;
  return fault;
}
Fault overlongInPieces(std::int64_t surplus, std::size_t piece) {
  Fault fault = lengthOff(surplus, TalvoTest::BodyFraming::chunked);
  fault.chunkSize = piece;
  return fault;
}

class DownloaderPolicy : public DownloaderTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(DownloaderPolicy, EndsOrRetriesAsTheFailureSays) {
  const auto& c = GetParam();
  server.queueFaults(imagePath, c.faults);

  EXPECT_EQ(download(), c.failure);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), c.requests);
  for (const auto& request : requests) {
    EXPECT_NE(request.host, foreignHost);
  }
  if (!c.ranges.empty()) {
    EXPECT_EQ(ranges(), c.ranges);
  }
  if (c.failure.empty()) {
    EXPECT_TRUE(fileContents() == image) << "byte for byte the image";
  } else {
    expectTruePrefix(image);
  }
}

// The fixture's image size.
constexpr std::int64_t imageBytes = 256 * 1024;
const std::string total = std::to_string(imageBytes);
const std::string lastByte = std::to_string(imageBytes - 1);

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloaderPolicy,
    ::testing::Values(
        PolicyCase{"DroppedConnections", {dropAfter(10'000), dropAfter(20'000)}, "", 3, {}},
        PolicyCase{"OneByteTooManyOnAResumedBody", {dropAfter(5000), tooMany()}, "", 3, {}},
        PolicyCase{"OneByteTooFew", {tooFew()}, "", 2, {}},
        PolicyCase{"ServerErrors", {status(503), dropAfter(7000), status(500)}, "", 4, {}},
        PolicyCase{
            "PartialContentWithoutContentRange", {dropAfter(1000), noContentRange()}, "", 3, {}},
        PolicyCase{"ASlowBodyCutShort", {slowThenCut()}, "", 2, {}},
        PolicyCase{"ARedirectToAForeignHost", {movedAway()}, "", 2, {}},
        PolicyCase{"ARedirectionStatusIsRetried", {status(304)}, "", 2, {}},
        PolicyCase{"AnEmptyPartialAnswerIsRetried",
                   {dropAfter(1000), lengthOff(-(imageBytes - 1000))},
                   "",
                   3,
                   {std::nullopt, "bytes=1000-", "bytes=1000-"}},
        PolicyCase{"AChunkedBodyCutShortIsResumed",
                   {dropAfter(5000, TalvoTest::BodyFraming::chunked)},
                   "",
                   2,
                   {}},
        // The last piece holds the image's end and the surplus: nothing of it is written.
        PolicyCase{"ABodyThatRunsLongIsRetried",
                   {overlongInPieces(1000, 10'000)},
                   "",
                   2,
                   {std::nullopt, "bytes=260000-"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Failures, DownloaderPolicy,
    ::testing::Values(
        // Only the first attempt's "HTTP 416" starts again at once; a later one is a 4xx.
        PolicyCase{"ARangeRefusalAfterAnotherFailureIsThrown",
                   {dropAfter(1000), status(416)},
                   "HTTP 416",
                   2,
                   {std::nullopt, "bytes=1000-"}},
        // The immediate retry after "HTTP 416" is one of the four attempts.
        PolicyCase{"TheRetryAfterARangeRefusalUsesAnAttempt",
                   {status(416), status(503), status(503), status(503)},
                   "HTTP 503",
                   4,
                   {}},
        PolicyCase{"AnIncompleteResponseRangeIsNotRetried",
                   {dropAfter(1000), contentRange("bytes 1000-2000/" + total)},
                   "Incomplete response range",
                   2,
                   {std::nullopt, "bytes=1000-"}},
        PolicyCase{"AnInvalidRangeEndIsNotRetried",
                   {dropAfter(1000), contentRange("bytes 1000-end/" + total)},
                   "Invalid range end",
                   2,
                   {}},
        PolicyCase{"AnUnknownTotalIsNotRetried",
                   {dropAfter(1000), contentRange("bytes 1000-" + lastByte + "/*")},
                   "Invalid resumed range: expected offset 1000, total " + total +
                       ", got bytes 1000-" + lastByte + "/*",
                   2,
                   {}},
        PolicyCase{"TooManyRequestsIsNotRetried", {status(429)}, "HTTP 429", 1, {}},
        PolicyCase{"AGoneImageIsNotRetried", {status(410)}, "HTTP 410", 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A coded image would be coded again on every retry (a proxy that forces it): the first answer
// ends the download, and what was on disk stays for a later run on another network.
TEST_F(DownloaderTest, ACodedImageEndsTheDownloadAtOnce) {
  TalvoTest::writeFile(file, image.substr(0, 1000));
  TalvoTest::writeFile(validator(), imageETag);
  server.queueFaults(imagePath, {gzipEncoded(), gzipEncoded()});
  EXPECT_EQ(download(), "Download sent with a content coding");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(pausesAsked().empty());
  EXPECT_TRUE(fileContents() == image.substr(0, 1000));
}

// Expired, for another name or from an unknown authority, the same certificate comes back on
// every retry: the first failure ends the download, without a pause. (A refused connection, by
// contrast, is retried: AStoppedServerIsRetriedThenReported.)
TEST_F(DownloaderTest, AServerCertificateThatFailsVerificationIsNotRetried) {
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "Somebody Else"}};
  request.certificateAuthority = true;
  TalvoTest::TestCertificate::selfSigned(request).writeCertificate(cache / "other-ca.pem");
  auto untrusted = server.transport();
  untrusted.caFile = (cache / "other-ca.pem").string();
  EXPECT_EQ(download(artifact(), untrusted),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(pausesAsked().empty());

  config.allowedHosts.push_back("unlisted.example");
  auto misnamed = artifact();
  misnamed.url = "https://unlisted.example" + imagePath;
  EXPECT_EQ(download(misnamed, server.transport({"unlisted.example"})),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(pausesAsked().empty());
  EXPECT_EQ(server.requestCount(), 0u);
}

// A server that trickles (a few kilobytes a window, never silent for the idle limit): each
// attempt stalls and the next resumes where it stopped; after the fourth the network error. A
// trickle that gives way to a healthy server ends with the image.
TEST_F(DownloaderTest, ATrickleIsRetriedWithResumeUntilTheAttemptsAreUsedUp) {
  stallWindow = milliseconds(400);
  Fault trickle;
  trickle.chunkSize = 100;
  trickle.chunkDelay = milliseconds(20);  // some 5 KB/s: 2,000 bytes a window
  server.queueFaults(imagePath, {trickle, trickle, trickle, trickle});
  EXPECT_EQ(download(), "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(pausesAsked(),
            (std::vector<milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                       std::chrono::seconds(4)}));
  const auto asked = ranges();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_FALSE(asked[0]);
  std::int64_t previous = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    ASSERT_TRUE(asked[i]) << i;
    const auto from = std::stoll(asked[i]->substr(std::string("bytes=").size()));
    EXPECT_GT(from, previous) << "attempt " << i << " resumes past the last one's bytes";
    previous = from;
  }
  expectTruePrefix(image);
  EXPECT_GT(fileContents().size(), static_cast<std::size_t>(previous));

  server.queueFaults(imagePath, {trickle});
  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image);
}

// A larger image, so that attempts can bring a quarter of a mebibyte and more without ending it:
// which attempts give the four attempts and the pauses back.
TEST_F(DownloaderTest, AnAttemptThatTookTheFileFurtherThanEverGivesTheAttemptsBack) {
  constexpr std::int64_t KiB = 1024;
  const std::string bigPath = "/desktop/mac/Talvo-2.0.0-big.dmg";
  const std::string big = TalvoTest::randomBytes(2048 * KiB, 21);
  const std::string bigTag = server.publish(bigPath, big);
  auto bigArtifact = artifact();
  bigArtifact.url = server.url(downloadHost(), bigPath);
  bigArtifact.sizeBytes = static_cast<std::int64_t>(big.size());
  bigArtifact.sha512 = TalvoTest::sha512Hex(big);
  idleLimit = milliseconds(300);

  auto restartCut = [](std::int64_t bytes) {
    Fault fault = dropAfter(bytes);
    fault.ignoreRange = true;
    return fault;
  };
  auto stallAt = [](std::int64_t bytes) {
    Fault fault;
    fault.stallAfter = bytes;
    return fault;
  };
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::size_t onDisk;  // of the image, before the download
    std::vector<Fault> faults;
    bool installs;
    std::vector<milliseconds> pauses;
  };
  const Case cases[] = {
      // Seven cuts, each past the mark by 300 KiB: every one gives the budget back.
      {"cuts that each bring 300 KiB", 0, std::vector<Fault>(6, dropAfter(300 * KiB)), true,
       std::vector<milliseconds>(6, seconds(1))},
      {"cuts that each bring 100 KiB",
       0,
       std::vector<Fault>(4, dropAfter(100 * KiB)),
       false,
       {seconds(1), seconds(2), seconds(4)}},
      // Exactly the credit gives all four back; a byte less does not.
      {"256 KiB, then 256 KiB less a byte",
       0,
       {dropAfter(256 * KiB), dropAfter(256 * KiB - 1), dropAfter(256 * KiB - 1),
        dropAfter(256 * KiB - 1), dropAfter(256 * KiB - 1)},
       false,
       {seconds(1), seconds(1), seconds(2), seconds(4)}},
      // The first answer starts the file again from nothing: 600 KiB written, yet shorter than
      // the file was. The next ends short of the old mark plus the credit; the third passes it.
      {"a restart is no progress",
       1024 * KiB,
       {restartCut(600 * KiB), dropAfter(600 * KiB), dropAfter(600 * KiB)},
       true,
       {seconds(1), seconds(2), seconds(1)}},
      // Silent after 400 KiB each time: a stall gives nothing back, whatever it brought.
      {"stalls after 400 KiB",
       0,
       std::vector<Fault>(4, stallAt(400 * KiB)),
       false,
       {seconds(1), seconds(2), seconds(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::filesystem::remove(validator());
    if (c.onDisk > 0) {
      TalvoTest::writeFile(file, big.substr(0, c.onDisk));
      TalvoTest::writeFile(validator(), bigTag);
    }
    {
      std::lock_guard guard(pausesMutex);
      pauses.clear();
    }
    server.queueFaults(bigPath, c.faults);
    const std::size_t before = server.requestCount();
    const std::string failure = download(bigArtifact);
    EXPECT_EQ(failure.empty(), c.installs) << failure;
    EXPECT_EQ(pausesAsked(), c.pauses);
    EXPECT_EQ(server.requestCount() - before, c.pauses.size() + 1);
    if (c.installs) {
      EXPECT_TRUE(fileContents() == big);
    } else {
      expectTruePrefix(big);
    }
    server.releaseStalls();
  }
}

TEST_F(DownloaderTest, EachAttemptAsksForTheBytesThatAreMissing) {
  server.queueFaults(imagePath, {dropAfter(10'000), dropAfter(20'000), dropAfter(30'000)});
  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=10000-",
                                                               "bytes=30000-", "bytes=60000-"}));
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.header("If-Range").value_or(imageETag), imageETag);
  }
}

TEST_F(DownloaderTest, FourFailuresInARowEndTheDownload) {
  server.queueFaults(imagePath, {status(503), status(502), dropAfter(100), status(503)});
  EXPECT_EQ(download(), "HTTP 503");
  EXPECT_EQ(server.requestCount(), 4u);
  expectTruePrefix(image);
  EXPECT_EQ(fileContents().size(), 100u) << "kept for the next run";
  EXPECT_EQ(pausesAsked(),
            (std::vector<milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                       std::chrono::seconds(4)}))
      << "a pause of 1, 2 and 4 seconds between the four attempts, none after the last";
}

// The first attempt's range refusal is retried at once, but it was an attempt: the pause after
// the second one is the second of the schedule.
TEST_F(DownloaderTest, AFirstRangeRefusalIsRetriedAtOnceAsAnAttempt) {
  TalvoTest::writeFile(file, image.substr(0, 1000));
  server.queueFaults(imagePath, {status(416), status(503)});
  EXPECT_EQ(download(), "");
  EXPECT_EQ(pausesAsked(), std::vector<milliseconds>{std::chrono::seconds(2)});
}

TEST_F(DownloaderTest, ASuccessOrAPermanentFailureAsksForNoPause) {
  EXPECT_EQ(download(), "");
  server.queueFaults(imagePath, {status(404)});
  std::filesystem::remove(file);
  EXPECT_EQ(download(), "HTTP 404");
  EXPECT_TRUE(pausesAsked().empty());
}

struct PermanentCase {
  const char* name;
  std::vector<Fault> faults;
  std::string failure;
  std::size_t requests;
};

TEST_F(DownloaderTest, PermanentFailuresAreNotRetried) {
  Fault wrongRange;
  wrongRange.contentRange = "bytes 0-10/11";
  const PermanentCase cases[] = {
      {"not found", {status(404)}, "HTTP 404", 1},
      {"forbidden", {status(403)}, "HTTP 403", 1},
      {"a range from the wrong offset",
       {dropAfter(1000), wrongRange},
       "Invalid resumed range: expected offset 1000, total " + std::to_string(imageSize) +
           ", got bytes 0-10/11",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::size_t before = server.requestCount();
    server.queueFaults(imagePath, c.faults);
    EXPECT_EQ(download(), c.failure);
    EXPECT_EQ(server.requestCount(), before + c.requests);
    expectTruePrefix(image);
  }
}

TEST_F(DownloaderTest, AFirstRangeRefusalStartsAgainFromNothing) {
  // A partial file the server cannot continue: deleted, and fetched whole at once.
  TalvoTest::writeFile(file, image.substr(0, 1000));
  server.queueFaults(imagePath, {status(416)});
  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt}));
}

TEST_F(DownloaderTest, ASecondRangeRefusalIsThrown) {
  TalvoTest::writeFile(file, image.substr(0, 1000));
  server.queueFaults(imagePath, {status(416), status(416)});
  EXPECT_EQ(download(), "HTTP 416");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(DownloaderTest, AWrongDigestIsNeverAccepted) {
  auto wrong = artifact();
  wrong.sha512 = TalvoTest::sha512Hex("something else");
  EXPECT_EQ(download(wrong), "Downloaded file hash mismatch");
  EXPECT_FALSE(std::filesystem::exists(file)) << "the file is deleted";
  EXPECT_FALSE(std::filesystem::exists(validator())) << "and its validator with it";
  EXPECT_EQ(server.requestCount(), 1u);

  // An upper-case digest is not the same text.
  auto shouting = artifact();
  for (auto& c : shouting.sha512) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  TalvoTest::writeFile(file, image);
  EXPECT_EQ(download(shouting), "Downloaded file hash mismatch");
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(DownloaderTest, AChangedImageOnTheServerRestartsTheFile) {
  // Half of the old image and its tag are on disk; the server now has another image.
  TalvoTest::writeFile(file, image.substr(0, imageSize / 2));
  TalvoTest::writeFile(validator(), imageETag);
  auto newer = TalvoTest::randomBytes(imageSize, 1234);
  auto newerTag = server.publish(imagePath, newer);
  auto release = artifact();
  release.sha512 = TalvoTest::sha512Hex(newer);

  EXPECT_EQ(download(release), "");
  EXPECT_TRUE(fileContents() == newer);
  EXPECT_EQ(TalvoTest::readFile(validator()), newerTag);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].header("If-Range"), imageETag);
  EXPECT_EQ(server.requests()[0].status, 200);
}

TEST_F(DownloaderTest, ANewRunResumesWhatAnEarlierOneLeft) {
  Fault stall;
  stall.stallAfter = 100'000;
  server.queueFaults(imagePath, {stall});
  std::string first;
  std::thread quitter([&] { first = download(); });
  ASSERT_TRUE(progress.waitFor(100'000));
  cancel->cancel();
  quitter.join();
  ASSERT_EQ(first, pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 100'000));

  // The next run: a new cancel flag and a new downloader.
  cancel = std::make_shared<InstallerCore::Cancellation>();
  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=100000-"}));
  EXPECT_EQ(server.requests()[1].header("If-Range"), imageETag);
}

TEST_F(DownloaderTest, CancellingBeforeAnAttemptFetchesNothing) {
  TalvoTest::writeFile(file, image.substr(0, 1000));
  cancel->cancel();
  EXPECT_EQ(download(), pausedMessage);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_TRUE(fileContents() == image.substr(0, 1000));
}

// The downloader's own pause, made an hour long: only the cancellation can end it.
TEST_F(DownloaderTest, CancellingDuringAPauseEndsIt) {
  server.queueFaults(imagePath, {status(503), status(503)});
  Downloader downloader(config, cancel, server.transport());
  InstallerCore::DownloadTiming timing;
  timing.retryPauseUnit = std::chrono::hours(1);
  InstallerCore::useTiming(downloader, timing);
  std::string failure;
  std::thread runner(
      [&] { failure = failureOf([&] { downloader.download(artifact(), file, nullptr); }); });
  ASSERT_TRUE(server.waitForRequests(1));
  cancel->cancel();
  runner.join();
  EXPECT_EQ(failure, pausedMessage);
  EXPECT_EQ(server.requestCount(), 1u) << "no attempt after the cancellation";
}

// What the installer's downloader and transfer use: the pinned constructors take no timing.
TEST(DownloadTimingDefaults, TheIdleLimitIs30Seconds) {
  EXPECT_EQ(InstallerCore::DownloadTiming{}.idleLimit, std::chrono::seconds(30));
}
TEST(DownloadTimingDefaults, AnExchangeHasStalledBelow16KiBInAMinute) {
  EXPECT_EQ(InstallerCore::DownloadTiming{}.stallWindow, std::chrono::seconds(60));
  EXPECT_EQ(InstallerCore::DownloadTiming{}.stallBytes, 16 * 1024);
}
TEST(DownloadTimingDefaults, TheConnectLimitIs30Seconds) {
  EXPECT_EQ(InstallerCore::DownloadTiming{}.connectLimit, std::chrono::seconds(30));
}
TEST(DownloadTimingDefaults, TheWholeExchangeMayTakeAWeek) {
  EXPECT_EQ(InstallerCore::DownloadTiming{}.totalLimit, std::chrono::hours(24 * 7));
}
TEST(DownloadTimingDefaults, TheFeedGivesUpWithinAMinute) {
  InstallerCore::DownloadTiming timing;
  EXPECT_EQ(timing.feedLimit, std::chrono::seconds(60));
  EXPECT_FALSE(timing.clock);
}
TEST(DownloadTimingDefaults, ThePausesAreTheDownloadersOwnFromOneSecond) {
  InstallerCore::DownloadTiming timing;
  EXPECT_EQ(timing.retryPauseUnit, std::chrono::seconds(1));
  EXPECT_FALSE(timing.pause);
}

TEST_F(DownloaderTest, AnUntrustedArtifactAddressIsRefusedAtOnce) {
  for (const auto& url :
       {"http://" + downloadHost() + imagePath, server.url(foreignHost, imagePath),
        "https://" + downloadHost() + ":8443" + imagePath}) {
    SCOPED_TRACE(url);
    auto untrusted = artifact();
    untrusted.url = url;
    EXPECT_EQ(download(untrusted), "Untrusted download URL");
  }
  EXPECT_EQ(server.requestCount(), 0u);
  // Refused, not retried: a later attempt could only be refused again.
  EXPECT_TRUE(pausesAsked().empty());
}

TEST_F(DownloaderTest, AnUnsafeCacheFileIsRetriedThenReported) {
  auto victim = cache / "victim";
  TalvoTest::writeFile(victim, "x");
  std::filesystem::create_symlink(victim, file);
  EXPECT_EQ(download(), "Unsafe cache file");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(TalvoTest::readFile(victim), "x");
}

// A transfer that fails once the last byte is on disk leaves the whole file. Before any retry
// the digest decides: the right one ends the download (a retry would ask for the bytes past the
// end and be refused), a wrong one fails it at once and takes the file and its validator away.
TEST_F(DownloaderTest, AWholeFileLeftByAFailedTransferIsJudgedByItsDigest) {
  Fault cutAtTheEnd;
  cutAtTheEnd.cutAfterLastByte = true;
  struct Case {
    const char* name;
    std::optional<std::size_t> onDisk;  // a true prefix of this length, with its validator
    std::vector<Fault> faults;
    bool corrupt;  // the server's image has the artifact's size and another digest
    std::string failure;
    std::size_t requests;
    std::vector<milliseconds> pauses;
  };
  const Case cases[] = {
      {"the connection cut after the last byte", std::nullopt, {cutAtTheEnd}, false, "", 1, {}},
      {"a resumed body cut after the last byte", imageSize / 2, {cutAtTheEnd}, false, "", 1, {}},
      {"a surplus byte in a piece of its own",
       std::nullopt,
       {lengthOff(+1, TalvoTest::BodyFraming::untilClose)},
       false,
       "",
       1,
       {}},
      {"the last attempt cut after the last byte",
       std::nullopt,
       {status(503), status(503), status(503), cutAtTheEnd},
       false,
       "",
       4,
       {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}},
      {"a corrupt image cut after its last byte",
       std::nullopt,
       {cutAtTheEnd},
       true,
       "Downloaded file hash mismatch",
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::filesystem::remove(validator());
    const auto etag =
        server.publish(imagePath, c.corrupt ? TalvoTest::randomBytes(imageSize, 8) : image);
    if (c.onDisk) {
      TalvoTest::writeFile(file, image.substr(0, *c.onDisk));
      TalvoTest::writeFile(validator(), etag);
    }
    server.queueFaults(imagePath, c.faults);
    const std::size_t before = server.requestCount();
    {
      std::lock_guard guard(pausesMutex);
      pauses.clear();
    }

    EXPECT_EQ(download(), c.failure);
    EXPECT_EQ(server.requestCount(), before + c.requests);
    EXPECT_EQ(pausesAsked(), c.pauses);
    if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == image);
      EXPECT_EQ(TalvoTest::readFile(validator()), etag);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_FALSE(std::filesystem::exists(validator())) << "a validator without its image";
    }
  }
}

// The start of download(): what is on disk decides between reuse, resume and a fresh fetch.
TEST_F(DownloaderTest, TheFileOnDiskDecidesWhatIsAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> onDisk;
    std::string failure;
    std::vector<std::optional<std::string>> ranges;
    bool fileAfter;  // whether a file is left
  };
  const auto n = static_cast<std::size_t>(imageBytes);
  std::string junkPrefix = image.substr(0, n - 1);
  junkPrefix[0] = static_cast<char>(junkPrefix[0] ^ 0xff);
  const Case cases[] = {
      {"the finished image", image, "", {}, true},
      {"no file", std::nullopt, "", {std::nullopt}, true},
      {"an empty file", "", "", {std::nullopt}, true},
      {"a true prefix", image.substr(0, 5000), "", {"bytes=5000-"}, true},
      {"the image with a byte more", image + "x", "", {std::nullopt}, true},
      // A shorter file is kept for resuming even when it is not a prefix: the digest check
      // then finds it out, and it is deleted.
      {"a short file that is no prefix",
       junkPrefix,
       "Downloaded file hash mismatch",
       {"bytes=" + std::to_string(n - 1) + "-"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.onDisk) {
      TalvoTest::writeFile(file, *c.onDisk);
    }
    TalvoTest::writeFile(validator(), imageETag);
    std::size_t before = server.requestCount();
    EXPECT_EQ(download(), c.failure);
    auto requests = server.requests();
    std::vector<std::optional<std::string>> ranges;
    for (std::size_t i = before; i < requests.size(); ++i) {
      ranges.push_back(requests[i].header("Range"));
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(std::filesystem::exists(file), c.fileAfter);
    EXPECT_EQ(std::filesystem::exists(validator()), c.fileAfter) << "the validator goes with it";
    if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == image);
    }
  }
}

// The feed with its pauses taken over and a clock of its own, which each pause moves on: neither
// the pauses nor the feed's time limit are waited out.
class DownloadManifestTest : public DownloadTest {
 protected:
  const std::string feedPath = Platform::URL(config.channelURL).path();

  InstallerCore::DownloadTiming steppedTiming() {
    InstallerCore::DownloadTiming timing;
    timing.pause = [this](milliseconds pause, const InstallerCore::Cancellation& cancel) {
      std::lock_guard guard(mutex);
      pauses.push_back(pause);
      elapsed += pause;
      cancel.check();
    };
    timing.clock = [this] {
      std::lock_guard guard(mutex);
      return std::chrono::steady_clock::time_point() + elapsed;
    };
    return timing;
  }
  std::string fetch(std::string& body, const InstallerCore::DownloadTiming& timing) {
    Downloader downloader(config, cancel, server.transport());
    InstallerCore::useTiming(downloader, timing);
    return failureOf([&] { body = downloader.manifest(); });
  }
  std::string fetch(std::string& body) { return fetch(body, steppedTiming()); }
  std::vector<milliseconds> pausesAsked() {
    std::lock_guard guard(mutex);
    return pauses;
  }

  std::mutex mutex;
  std::vector<milliseconds> pauses;
  milliseconds elapsed{0};
};

// The feed's retries are the image's: which failures are retried, after which pauses, and how
// the time limit of the whole fetch leaves out the attempts it has no room for.
TEST_F(DownloadManifestTest, TheFeedIsRetriedWithinItsTimeLimit) {
  using std::chrono::seconds;
  Fault foreign;
  foreign.redirectTo = "https://" + foreignHost + feedPath;
  Fault gzipped;
  gzipped.gzip = true;
  Fault webPage;
  webPage.contentType = "text/html";
  Fault brotli;
  brotli.contentEncoding = "br";
  struct Case {
    const char* name;
    std::vector<Fault> faults;  // then a healthy server
    std::size_t size;           // of the feed
    milliseconds limit;
    std::string failure;
    std::size_t requests;
    std::vector<milliseconds> pauses;
  };
  const Case cases[] = {
      {"served at once", {}, 2000, seconds(60), "", 1, {}},
      {"two server errors",
       {status(503), status(502)},
       2000,
       seconds(60),
       "",
       3,
       {seconds(1), seconds(2)}},
      {"a dropped connection", {dropAfter(100)}, 2000, seconds(60), "", 2, {seconds(1)}},
      {"four server errors",
       {status(503), status(502), status(503), status(500)},
       2000,
       seconds(60),
       "HTTP 500",
       4,
       {seconds(1), seconds(2), seconds(4)}},
      {"not found", {status(404)}, 2000, seconds(60), "HTTP 404", 1, {}},
      {"forbidden", {status(403)}, 2000, seconds(60), "HTTP 403", 1, {}},
      {"a redirect to a foreign host, never followed",
       {foreign, foreign, foreign, foreign},
       2000,
       seconds(60),
       "HTTP 302",
       4,
       {seconds(1), seconds(2), seconds(4)}},
      {"the largest feed", {}, 131'072, seconds(60), "", 1, {}},
      {"one byte too many",
       {},
       131'073,
       seconds(60),
       "Download exceeds expected size",
       4,
       {seconds(1), seconds(2), seconds(4)}},
      // The attempts left out would have succeeded.
      {"no room for the last pause",
       {status(503), status(503), status(503)},
       2000,
       seconds(5),
       "HTTP 503",
       3,
       {seconds(1), seconds(2)}},
      {"no room for any pause", {status(503)}, 2000, milliseconds(1000), "HTTP 503", 1, {}},
      // A captive portal, a proxy's coding: the same answer again on every retry. A gzip-coded
      // feed is decoded.
      {"gzip-coded", {gzipped}, 2000, seconds(60), "", 1, {}},
      {"a web page",
       {webPage},
       2000,
       seconds(60),
       "Release server answered with a web page",
       1,
       {}},
      {"another coding", {brotli}, 2000, seconds(60), "Download sent with a content coding", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto feed = TalvoTest::randomBytes(c.size, 5);
    server.publish(feedPath, feed);
    server.queueFaults(feedPath, c.faults);
    {
      std::lock_guard guard(mutex);
      pauses.clear();
    }
    auto timing = steppedTiming();
    timing.feedLimit = c.limit;
    std::string body;
    const std::size_t before = server.requestCount();

    EXPECT_EQ(fetch(body, timing), c.failure);
    EXPECT_TRUE(body == (c.failure.empty() ? feed : ""));
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), before + c.requests);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].host, foreignHost);
    }
    EXPECT_EQ(pausesAsked(), c.pauses);
  }
}

// A feed that trickles in never falls silent for the idle limit; the time limit of the whole
// fetch cuts it, on the real clock, and leaves no time for another attempt.
TEST_F(DownloadManifestTest, ATrickledFeedIsCutAtTheTimeLimit) {
  server.publish(feedPath, TalvoTest::randomBytes(1000, 5));
  Fault trickle;
  trickle.chunkSize = 1;
  trickle.chunkDelay = milliseconds(100);
  server.queueFaults(feedPath, {trickle});
  auto timing = steppedTiming();
  timing.clock = nullptr;
  timing.feedLimit = milliseconds(800);
  std::string body;
  EXPECT_EQ(fetch(body, timing), "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(pausesAsked().empty());
}

TEST_F(DownloadManifestTest, AServerCertificateThatFailsVerificationIsNotRetried) {
  server.publish(feedPath, "version: 2.0.0\n");
  InstallerCore::Config lenient = config;
  lenient.allowedHosts.push_back("unlisted.example");
  lenient.channelURL = "https://unlisted.example" + feedPath;
  Downloader downloader(lenient, cancel, server.transport({"unlisted.example"}));
  InstallerCore::useTiming(downloader, steppedTiming());
  EXPECT_EQ(failureOf([&] { downloader.manifest(); }),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(pausesAsked().empty());
}

// The downloader's own pauses and the real clock, against a server that has stopped: every
// attempt is refused, and the last refusal is what the caller gets.
TEST_F(DownloadManifestTest, AStoppedServerIsRetriedThenReported) {
  std::optional<TalvoTest::ReleaseServer> stopped(std::in_place, serverHosts(config));
  const auto transport = stopped->transport();
  stopped.reset();
  Downloader downloader(config, cancel, transport);
  InstallerCore::DownloadTiming timing;
  timing.retryPauseUnit = milliseconds(50);
  InstallerCore::useTiming(downloader, timing);
  EXPECT_EQ(failureOf([&] { downloader.manifest(); }),
            "URLError " + std::to_string(CURLE_COULDNT_CONNECT));
}

// The downloader's own pause, made an hour long: only the cancellation ends it.
TEST_F(DownloadManifestTest, CancellingDuringAPauseEndsIt) {
  server.publish(feedPath, "version: 2.0.0\n");
  server.queueFaults(feedPath, {status(503)});
  Downloader downloader(config, cancel, server.transport());
  InstallerCore::DownloadTiming timing;
  timing.retryPauseUnit = std::chrono::hours(1);
  InstallerCore::useTiming(downloader, timing);
  std::string failure;
  std::thread runner([&] { failure = failureOf([&] { downloader.manifest(); }); });
  ASSERT_TRUE(server.waitForRequests(1));
  cancel->cancel();
  runner.join();
  EXPECT_EQ(failure, pausedMessage);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(DownloadManifestTest, AnUntrustedAddressOrACancellationAsksNothing) {
  server.publish(feedPath, "version: 2.0.0\n");
  std::string body;
  const auto feedURL = config.channelURL;
  config.channelURL = "http://" + downloadHost() + feedPath;
  EXPECT_EQ(fetch(body), "Untrusted download URL");
  config.channelURL = "";
  EXPECT_EQ(fetch(body), "Untrusted download URL");
  EXPECT_TRUE(pausesAsked().empty());

  config.channelURL = feedURL;
  cancel->cancel();
  EXPECT_EQ(fetch(body), pausedMessage);
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
