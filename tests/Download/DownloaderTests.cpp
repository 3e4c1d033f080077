#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "DownloadFixture.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Downloader;
using TalvoTest::Fault;

class DownloaderTest : public DownloadTest {
 protected:
  std::string download(const InstallerCore::Artifact& artifact) {
    Downloader downloader(config, cancel, server.transport());
    return failureOf([&] { downloader.download(artifact, file, progress.callback()); });
  }
  std::string download() { return download(artifact()); }

  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> result;
    for (const auto& request : server.requests()) {
      result.push_back(request.header("Range"));
    }
    return result;
  }

  ProgressLog progress;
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

// Faults on the first attempts, then a healthy server: every attempt resumes exactly where the
// file ends, and the result is the image with no byte duplicated or missing. One test per case:
// the back-off pauses make them slow, and separate tests run in parallel.
struct RecoveryCase {
  const char* name;
  std::vector<Fault> faults;
  std::size_t requests;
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

class DownloaderRecovery : public DownloaderTest,
                           public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(DownloaderRecovery, RetriesAndResumesByteExact) {
  const auto& c = GetParam();
  server.queueFaults(imagePath, c.faults);

  EXPECT_EQ(download(), "");
  EXPECT_TRUE(fileContents() == image) << "byte for byte the image";
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), c.requests);
  for (const auto& request : requests) {
    EXPECT_NE(request.host, foreignHost);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloaderRecovery,
    ::testing::Values(
        RecoveryCase{"DroppedConnections", {dropAfter(10'000), dropAfter(20'000)}, 3},
        RecoveryCase{"OneByteTooManyOnAResumedBody", {dropAfter(5000), tooMany()}, 3},
        RecoveryCase{"OneByteTooFew", {tooFew()}, 2},
        RecoveryCase{"ServerErrors", {status(503), dropAfter(7000), status(500)}, 4},
        RecoveryCase{"PartialContentWithoutContentRange", {dropAfter(1000), noContentRange()}, 3},
        RecoveryCase{"ASlowBodyCutShort", {slowThenCut()}, 2},
        RecoveryCase{"ARedirectToAForeignHost", {movedAway()}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A coded body is written as received, so its first bytes are not the image's: the digest
// check refuses the mixed file in the end, and nothing of it is kept.
TEST_F(DownloaderTest, AGzipBodyNeverEndsUpAsTheImage) {
  server.queueFaults(imagePath, {gzipEncoded()});
  EXPECT_EQ(download(), "Downloaded file hash mismatch");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(server.requestCount(), 2u);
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

TEST_F(DownloaderTest, CancellingDuringAPauseEndsIt) {
  // The third attempt is followed by a 4-second pause; cancel in it.
  server.queueFaults(imagePath, {status(503), status(503), status(503), status(503)});
  std::string failure;
  std::thread runner([&] { failure = download(); });
  ASSERT_TRUE(server.waitForRequests(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel->cancel();
  runner.join();
  EXPECT_EQ(failure, pausedMessage);
  EXPECT_EQ(server.requestCount(), 3u) << "no attempt after the cancellation";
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
}

TEST_F(DownloaderTest, AnUnsafeCacheFileIsRetriedThenReported) {
  auto victim = cache / "victim";
  TalvoTest::writeFile(victim, "x");
  std::filesystem::create_symlink(victim, file);
  EXPECT_EQ(download(), "Unsafe cache file");
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(TalvoTest::readFile(victim), "x");
}

class DownloadManifestTest : public DownloadTest {
 protected:
  const std::string feedPath = Platform::URL(config.channelURL).path();
  std::string fetch(std::string& body) {
    Downloader downloader(config, cancel, server.transport());
    return failureOf([&] { body = downloader.manifest(); });
  }
};

TEST_F(DownloadManifestTest, TheFeedIsFetchedOnceUpToItsLimit) {
  struct Case {
    std::size_t size;
    std::string failure;
  };
  for (auto [size, failure] :
       {Case{131'072, ""}, Case{131'073, "Download exceeds expected size"}}) {
    SCOPED_TRACE(size);
    auto feed = TalvoTest::randomBytes(size, 5);
    server.publish(feedPath, feed);
    std::string body;
    std::size_t before = server.requestCount();
    EXPECT_EQ(fetch(body), failure);
    EXPECT_TRUE(body == (failure.empty() ? feed : ""));
    EXPECT_EQ(server.requestCount(), before + 1) << "never retried";
  }
}

TEST_F(DownloadManifestTest, FailuresAreThrownWithoutRetry) {
  server.publish(feedPath, "version: 2.0.0\n");
  server.queueFaults(feedPath, {status(503)});
  std::string body;
  EXPECT_EQ(fetch(body), "HTTP 503");
  EXPECT_EQ(server.requestCount(), 1u);

  const auto feedURL = config.channelURL;
  config.channelURL = "http://" + downloadHost() + feedPath;
  EXPECT_EQ(fetch(body), "Untrusted download URL");
  config.channelURL = "";
  EXPECT_EQ(fetch(body), "Untrusted download URL");
  EXPECT_EQ(server.requestCount(), 1u);

  config.channelURL = feedURL;
  cancel->cancel();
  EXPECT_EQ(fetch(body), pausedMessage);
}

}  // namespace
