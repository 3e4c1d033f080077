// What the install flow makes of images that earlier runs left in the private cache: a partial
// image of a withdrawn release, an old complete image of the current one, and a complete image
// on a cache volume with little room left.
#include <gtest/gtest.h>

#include <QPushButton>

#include "InstallerCore/PendingInstallation.hpp"
#include "InstallerTestHost.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "support/SmallVolume.hpp"
#include "support/Tools.hpp"

namespace InstallerTest {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

fs::path releaseImage(const std::string& version) {
  return suite().releases->image(version);
}

// The image's place in the private cache: its SHA-512 in hexadecimal, then ".dmg".
fs::path cachedImage(const InstallerHost& host, const std::string& version) {
  return host.cache() / (TalvoTest::sha512Hex(TalvoTest::readFile(releaseImage(version))) + ".dmg");
}

std::size_t imageRequests(const InstallerHost& host, const std::string& version) {
  std::size_t count = 0;
  for (const auto& request : host.server.requests()) {
    count += request.path == imagePathForTests(version) ? 1 : 0;
  }
  return count;
}

// Release 2.0.0 published, its installation pending and its complete image already in the
// cache, as a run that was stopped after its download leaves them; returns the image.
fs::path completeDownloadPending(InstallerHost& host) {
  host.publish("2.0.0");
  InstallerCore::PendingInstallation::begin(host.cache(), host.config().channelURL);
  const fs::path image = cachedImage(host, "2.0.0");
  fs::copy_file(releaseImage("2.0.0"), image);
  return image;
}

TEST(CacheLeftovers, APartialImageOfAWithdrawnReleaseSendsTheInstallerOnlineOnlyOnce) {
  InstallerHost host;
  host.installDirectly("2.0.0");
  host.publish("2.0.0");
  // An interrupted download of a release the feed no longer names, without a marker: it makes
  // the next start resume.
  const fs::path withdrawn = host.cache() / (std::string(128, 'e') + ".dmg");
  TalvoTest::writeFile(withdrawn, "part of an image");
  TalvoTest::writeFile(host.cache() / (std::string(128, 'e') + ".dmg.etag"), "\"e\"");
  TalvoTest::writeFile(host.cache() / (std::string(64, 'f') + ".dmg"), "another part");
  ASSERT_TRUE(host.runToEnd());
  EXPECT_EQ(host.events(), (Events{"installer_opened", "pending_install_resumed",
                                   "manifest_resolved", "app_opened"}));
  for (const auto& entry : fs::directory_iterator(host.cache())) {
    EXPECT_FALSE(entry.path().filename().string().find(".dmg") != std::string::npos)
        << entry.path();
  }

  // The current copy is found: the next run opens it at once, even with the server gone.
  host.server.stop();
  const std::size_t requests = host.server.requestCount();
  host.makeDelegate();
  ASSERT_TRUE(host.runToEnd());
  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "pending_install_resumed", "manifest_resolved",
                    "app_opened", "installer_opened", "existing_app_opened"}));
  EXPECT_EQ(host.server.requestCount(), requests);
}

TEST(CacheLeftovers, AnOldCompleteImageOfTheCurrentReleaseIsInstalledWithoutFetchingItAgain) {
  InstallerHost host;
  const fs::path image = completeDownloadPending(host);
  fs::last_write_time(image, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "pending_install_resumed", "manifest_resolved",
                    "payload_started", "payload_verified", "install_started", "install_succeeded",
                    "payload_cache_removed", "app_opened"}));
  EXPECT_EQ(imageRequests(host, "2.0.0"), 0u);
  EXPECT_TRUE(host.installedCopyVerifies());
}

TEST(CacheLeftovers, ACompleteImageNeedsOnlyTheHeadroomOnTheCachesVolume) {
  InstallerHost host;
  const auto imageSize = static_cast<std::int64_t>(fs::file_size(releaseImage("2.0.0")));
  // Room for the image and the 128 MiB headroom, and a little for the lock, the marker and the
  // event log: less than the image and the headroom once the image is in.
  constexpr std::int64_t headroom = 134'217'728;
  TalvoTest::SmallVolume volume(
      host.system.cachesDirectory,
      "size=" + std::to_string(imageSize + headroom + 256 * 1024) + ",mode=0755");
  if (!volume.mounted()) {
    GTEST_SKIP() << "mounting a scratch file system is not permitted here";
  }
  ASSERT_GT(imageSize, 256 * 1024);
  completeDownloadPending(host);
  ASSERT_TRUE(host.runToEnd());

  EXPECT_EQ(host.events().back(), "app_opened");
  EXPECT_TRUE(host.installedCopyVerifies());
  host.delegate.reset();
}

// The image paths that the disk image tool lists as attached.
std::vector<std::string> attachedImages(const InstallerHost& host) {
  auto result = TalvoTest::runTool(host.system.hdiutil, {"info", "-plist"});
  EXPECT_EQ(result.status, 0) << result.error;
  std::vector<std::string> paths;
  const auto information = Platform::PropertyList::parse(result.output);
  if (const auto* images = information.array("images")) {
    for (const auto& image : *images) {
      if (const auto* path = image.string("image-path")) {
        paths.push_back(*path);
      }
    }
  }
  return paths;
}

TEST(CacheLeftovers, ImagesThatKilledRunsLeftAttachedAreDetachedBeforeTheNextInstallation) {
  InstallerHost host;
  const fs::path image = completeDownloadPending(host);
  // Two runs killed during their installation, and an image of the user's elsewhere.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(TalvoTest::runTool(host.system.hdiutil,
                                 {"attach", "-readonly", "-nobrowse", "-plist", image.string()})
                  .status,
              0);
  }
  const fs::path users = host.directory / "users.dmg";
  fs::copy_file(releaseImage("2.0.0"), users);
  const auto attachedUsers = TalvoTest::runTool(
      host.system.hdiutil, {"attach", "-readonly", "-nobrowse", "-plist", users.string()});
  ASSERT_EQ(attachedUsers.status, 0);
  const auto before = attachedImages(host);
  ASSERT_EQ(std::count(before.begin(), before.end(), fs::canonical(image).string()), 2);

  ASSERT_TRUE(host.runToEnd());
  EXPECT_EQ(host.events().back(), "app_opened");
  EXPECT_TRUE(host.installedCopyVerifies());
  // Only the user's image is still attached; the installation's own was detached as ever.
  auto after = attachedImages(host);
  const auto own = std::find(after.begin(), after.end(), fs::canonical(users).string());
  EXPECT_NE(own, after.end());
  std::erase(after, fs::canonical(users).string());
  for (const auto& path : after) {
    EXPECT_NE(fs::path(path).parent_path(), fs::canonical(host.cache())) << path;
  }
  const auto mountPoints =
      Platform::DiskImageInfo::mountPoints(Platform::PropertyList::parse(attachedUsers.output));
  ASSERT_TRUE(mountPoints.has_value()) << attachedUsers.output;
  for (const auto& mountPoint : *mountPoints) {
    TalvoTest::runTool(host.system.hdiutil, {"detach", mountPoint});
  }
}

}  // namespace
}  // namespace InstallerTest
