// The installer's own waits, as it ships them: the delegate made with the default environment
// (the steady clock, the 200 ms progress interval) and a downloader whose pause before a retry
// is its own one-second wait, nothing taken over.
#include <gtest/gtest.h>

#include "InstallerTestHost.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;

TEST(ShippedWaits, ACutDownloadIsResumedAfterTheDownloadersOwnPauseAndInstalled) {
  InstallerHost host;
  host.publish("2.0.0");
  const std::string image = imagePathForTests("2.0.0");
  const auto imageSize = static_cast<std::int64_t>(fs::file_size(suite().releases->image("2.0.0")));
  TalvoTest::Fault cut;
  cut.dropAfter = imageSize / 2;
  host.server.queueFaults(image, {cut});
  ASSERT_TRUE(host.runToEnd());

  EXPECT_TRUE(host.installedCopyVerifies());
  std::vector<TalvoTest::RecordedRequest> imageRequests;
  for (const auto& request : host.server.requests()) {
    if (request.path == image) {
      imageRequests.push_back(request);
    }
  }
  ASSERT_EQ(imageRequests.size(), 2u);
  EXPECT_FALSE(imageRequests[0].header("Range").has_value());
  const auto range = imageRequests[1].header("Range");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(*range, "bytes=" + std::to_string(imageSize / 2) + "-");
  EXPECT_EQ(imageRequests[1].status, 206);
  EXPECT_EQ(host.events().back(), "app_opened");
}

}  // namespace
}  // namespace InstallerTest
