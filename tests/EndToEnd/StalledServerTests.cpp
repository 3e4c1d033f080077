// A server that stops sending in the middle of the image, met by the installer's own time limits
// as it ships them: the transfer gives up on the silent attempt after its 30-second idle limit,
// the downloader waits its own pause, and the next attempt resumes where the first one stopped.
// (The unit tests shorten these waits; this is the one run on the real ones, so it is slow.)
#include <gtest/gtest.h>

#include "EndToEndHost.hpp"
#include "support/ReleaseServer.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

TEST(StalledServer, TheRealIdleLimitEndsTheSilentAttemptAndTheNextOneResumes) {
  EndToEndHost host;
  TalvoTest::ReleaseServer server({"downloads.talvo.test"});
  const fs::path release = suite().releases->release("2.0.0", "12.0");
  for (const auto& entry : fs::directory_iterator(release)) {
    server.publish("/desktop/mac/" + entry.path().filename().string(),
                   TalvoTest::readFile(entry.path()));
  }
  const std::string image = "/desktop/mac/" + host.servedImage("2.0.0").filename().string();
  const auto imageSize = static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0")));
  TalvoTest::Fault silent;
  silent.stallAfter = imageSize / 3;
  server.queueFaults(image, {silent});

  host.makeDelegate(server.transport()).applicationDidFinishLaunching();
  ASSERT_TRUE(runEventsUntil([&] { return host.terminations == 1; }, std::chrono::minutes(3)));

  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  std::vector<TalvoTest::RecordedRequest> imageRequests;
  for (const auto& request : server.requests()) {
    if (request.path == image) {
      imageRequests.push_back(request);
    }
  }
  ASSERT_EQ(imageRequests.size(), 2u);
  EXPECT_FALSE(imageRequests[0].header("Range").has_value());
  EXPECT_EQ(imageRequests[1].header("Range"), "bytes=" + std::to_string(imageSize / 3) + "-");
  EXPECT_EQ(imageRequests[1].status, 206);
  server.releaseStalls();
}

}  // namespace
}  // namespace EndToEnd
