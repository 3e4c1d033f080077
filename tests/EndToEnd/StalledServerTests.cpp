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

std::int64_t imageSize() {
  return static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0")));
}

// Installs on the shipped waits with `fault` on the first answer for the image. The installer
// must end with Talvo installed after exactly two requests for the image, the second resuming
// with a 206; returns the offset it resumed from (-1 when it did not).
std::int64_t resumedOffsetAfter(const TalvoTest::Fault& fault) {
  EndToEndHost host;
  TalvoTest::ReleaseServer server({"downloads.talvo.test"});
  for (const auto& entry : fs::directory_iterator(suite().releases->release("2.0.0", "12.0"))) {
    server.publish("/desktop/mac/" + entry.path().filename().string(),
                   TalvoTest::readFile(entry.path()));
  }
  const std::string image = "/desktop/mac/" + host.servedImage("2.0.0").filename().string();
  server.queueFaults(image, {fault});

  host.makeDelegate(server.transport()).applicationDidFinishLaunching();
  const bool ended =
      runEventsUntil([&] { return host.terminations == 1; }, std::chrono::minutes(3));
  server.releaseStalls();
  EXPECT_TRUE(ended);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  std::vector<TalvoTest::RecordedRequest> requests;
  for (const auto& request : server.requests()) {
    if (request.path == image) {
      requests.push_back(request);
    }
  }
  EXPECT_EQ(requests.size(), 2u);
  if (requests.size() != 2 || requests[0].header("Range") || requests[1].status != 206) {
    ADD_FAILURE() << "not a fresh request, then a resumed one";
    return -1;
  }
  const auto range = requests[1].header("Range").value_or("");
  if (!range.starts_with("bytes=") || !range.ends_with("-")) {
    ADD_FAILURE() << range;
    return -1;
  }
  return std::stoll(range.substr(6, range.size() - 7));
}

TEST(StalledServer, TheRealIdleLimitEndsTheSilentAttemptAndTheNextOneResumes) {
  TalvoTest::Fault silent;
  silent.stallAfter = imageSize() / 3;
  EXPECT_EQ(resumedOffsetAfter(silent), imageSize() / 3);
}

// 50 bytes every half second: never silent for the idle limit, 6,000 bytes a minute.
TEST(StalledServer, TheRealStallWindowEndsATrickledAttemptAndTheNextOneResumes) {
  TalvoTest::Fault trickle;
  trickle.chunkSize = 50;
  trickle.chunkDelay = std::chrono::milliseconds(500);
  const auto resumedFrom = resumedOffsetAfter(trickle);
  // What the minute brought, in whole pieces of 50.
  EXPECT_GT(resumedFrom, 0);
  EXPECT_LT(resumedFrom, 16 * 1024);
  EXPECT_EQ(resumedFrom % 50, 0);
}

}  // namespace
}  // namespace EndToEnd
