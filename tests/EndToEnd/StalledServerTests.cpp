// A server that stops sending in the middle of the image, or trickles it, met by the installer's
// own time limits as it ships them: the transfer gives up on the silent attempt after its
// 30-second idle limit, and on the trickled one once a minute has brought fewer than 16 KiB; the
// downloader waits its own pause, and the next attempt resumes where the first one stopped. (The
// unit tests shorten these waits; these are the runs on the real ones, so they are slow.)
#include <gtest/gtest.h>

#include "EndToEndHost.hpp"
#include "support/ReleaseServer.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

// The image's path on `server`, with the release published there.
std::string publishRelease(EndToEndHost& host, TalvoTest::ReleaseServer& server) {
  const fs::path release = suite().releases->release("2.0.0", "12.0");
  for (const auto& entry : fs::directory_iterator(release)) {
    server.publish("/desktop/mac/" + entry.path().filename().string(),
                   TalvoTest::readFile(entry.path()));
  }
  return "/desktop/mac/" + host.servedImage("2.0.0").filename().string();
}

std::vector<TalvoTest::RecordedRequest> requestsFor(const TalvoTest::ReleaseServer& server,
                                                    const std::string& path) {
  std::vector<TalvoTest::RecordedRequest> found;
  for (const auto& request : server.requests()) {
    if (request.path == path) {
      found.push_back(request);
    }
  }
  return found;
}

TEST(StalledServer, TheRealIdleLimitEndsTheSilentAttemptAndTheNextOneResumes) {
  EndToEndHost host;
  TalvoTest::ReleaseServer server({"downloads.talvo.test"});
  const std::string image = publishRelease(host, server);
  const auto imageSize = static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0")));
  TalvoTest::Fault silent;
  silent.stallAfter = imageSize / 3;
  server.queueFaults(image, {silent});

  host.makeDelegate(server.transport()).applicationDidFinishLaunching();
  ASSERT_TRUE(runEventsUntil([&] { return host.terminations == 1; }, std::chrono::minutes(3)));

  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  const auto imageRequests = requestsFor(server, image);
  ASSERT_EQ(imageRequests.size(), 2u);
  EXPECT_FALSE(imageRequests[0].header("Range").has_value());
  EXPECT_EQ(imageRequests[1].header("Range"), "bytes=" + std::to_string(imageSize / 3) + "-");
  EXPECT_EQ(imageRequests[1].status, 206);
  server.releaseStalls();
}

// 50 bytes every half second: never silent for the idle limit, 6,000 bytes a minute.
TEST(StalledServer, TheRealStallWindowEndsATrickledAttemptAndTheNextOneResumes) {
  EndToEndHost host;
  TalvoTest::ReleaseServer server({"downloads.talvo.test"});
  const std::string image = publishRelease(host, server);
  TalvoTest::Fault trickle;
  trickle.chunkSize = 50;
  trickle.chunkDelay = std::chrono::milliseconds(500);
  server.queueFaults(image, {trickle});

  host.makeDelegate(server.transport()).applicationDidFinishLaunching();
  ASSERT_TRUE(runEventsUntil([&] { return host.terminations == 1; }, std::chrono::minutes(3)));

  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  const auto imageRequests = requestsFor(server, image);
  ASSERT_EQ(imageRequests.size(), 2u);
  EXPECT_FALSE(imageRequests[0].header("Range").has_value());
  // What the minute brought, resumed: some 6,000 bytes, in whole pieces of 50.
  const auto range = imageRequests[1].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=")) << range;
  const auto resumedFrom = std::stoll(range.substr(6, range.size() - 7));
  EXPECT_GT(resumedFrom, 0);
  EXPECT_LT(resumedFrom, 16 * 1024);
  EXPECT_EQ(resumedFrom % 50, 0);
  EXPECT_EQ(imageRequests[1].status, 206);
}

}  // namespace
}  // namespace EndToEnd
