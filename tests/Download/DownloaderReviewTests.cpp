// The downloader's retry policy case by case: which failure ends the download, after how many
// requests, and what the file holds then.
#include <gtest/gtest.h>

#include "DownloadFixture.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Downloader;
using TalvoTest::BodyFraming;
using TalvoTest::Fault;

constexpr std::int64_t imageBytes = 256 * 1024;

Fault overlongInPieces(std::int64_t surplus, std::size_t piece) {
  Fault fault = lengthOff(surplus, BodyFraming::chunked);
  fault.chunkSize = piece;
  return fault;
}

struct PolicyCase {
  const char* name;
  std::vector<Fault> faults;  // one per request, then a healthy server
  std::string failure;        // "" for a verified image
  std::size_t requests;
  std::vector<std::optional<std::string>> ranges;  // the Range of each request, when checked
};

class DownloaderPolicy : public DownloadTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(DownloaderPolicy, EndsOrRetriesAsTheFailureSays) {
  const auto& c = GetParam();
  server.queueFaults(imagePath, c.faults);
  Downloader downloader(config, cancel, server.transport());
  ProgressLog progress;

  EXPECT_EQ(failureOf([&] { downloader.download(artifact(), file, progress.callback()); }),
            c.failure);
  auto requests = server.requests();
  EXPECT_EQ(requests.size(), c.requests);
  if (!c.ranges.empty()) {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : requests) {
      ranges.push_back(request.header("Range"));
    }
    EXPECT_EQ(ranges, c.ranges);
  }
  if (c.failure.empty()) {
    EXPECT_TRUE(fileContents() == image);
  } else {
    expectTruePrefix(image);
  }
}

const std::string total = std::to_string(imageBytes);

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
        PolicyCase{
            "AnUnknownTotalIsNotRetried",
            {dropAfter(1000), contentRange("bytes 1000-" + std::to_string(imageBytes - 1) + "/*")},
            "Invalid resumed range: expected offset 1000, total " + total + ", got bytes 1000-" +
                std::to_string(imageBytes - 1) + "/*",
            2,
            {}},
        PolicyCase{"ARedirectionStatusIsRetried", {status(304)}, "", 2, {}},
        PolicyCase{"TooManyRequestsIsNotRetried", {status(429)}, "HTTP 429", 1, {}},
        PolicyCase{"AGoneImageIsNotRetried", {status(410)}, "HTTP 410", 1, {}},
        PolicyCase{"AnEmptyPartialAnswerIsRetried",
                   {dropAfter(1000), lengthOff(-(imageBytes - 1000))},
                   "",
                   3,
                   {std::nullopt, "bytes=1000-", "bytes=1000-"}},
        PolicyCase{
            "AChunkedBodyCutShortIsResumed", {dropAfter(5000, BodyFraming::chunked)}, "", 2, {}},
        // The last piece holds the image's end and the surplus: nothing of it is written.
        PolicyCase{"ABodyThatRunsLongIsRetried",
                   {overlongInPieces(1000, 10'000)},
                   "",
                   2,
                   {std::nullopt, "bytes=260000-"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The extra byte comes in a piece of its own, after the whole image has been written: the retry
// then asks for the bytes past the end, and a range refused after the first attempt ends the
// download. Nothing is lost: the image stays, and the next run takes it without a request.
class DownloaderReview : public DownloadTest {};

TEST_F(DownloaderReview, AnOverlongBodyAfterTheWholeImageLeavesItForTheNextRun) {
  server.queueFaults(imagePath, {lengthOff(+1, BodyFraming::untilClose)});
  Downloader downloader(config, cancel, server.transport());
  EXPECT_EQ(failureOf([&] { downloader.download(artifact(), file, nullptr); }), "HTTP 416");
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].header("Range"), "bytes=" + std::to_string(imageBytes) + "-");
  EXPECT_TRUE(fileContents() == image);

  Downloader nextRun(config, std::make_shared<InstallerCore::Cancellation>(), server.transport());
  EXPECT_EQ(failureOf([&] { nextRun.download(artifact(), file, nullptr); }), "");
  EXPECT_EQ(server.requestCount(), 2u);
}

// The start of download(): what is on disk decides between reuse, resume and a fresh fetch.
TEST_F(DownloaderReview, TheFileOnDiskDecidesWhatIsAsked) {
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
    Downloader downloader(config, cancel, server.transport());
    EXPECT_EQ(failureOf([&] { downloader.download(artifact(), file, nullptr); }), c.failure);
    auto requests = server.requests();
    std::vector<std::optional<std::string>> ranges;
    for (std::size_t i = before; i < requests.size(); ++i) {
      ranges.push_back(requests[i].header("Range"));
    }
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(std::filesystem::exists(file), c.fileAfter);
    if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == image);
    }
  }
}

}  // namespace
