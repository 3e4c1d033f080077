// An attach killed while it unpacks: its volume is recorded from before the first entry was
// written, so that `detach`, and the installer's sweep of the leftovers of its own images, find
// and remove it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "GeneratedImage.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/Process.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/System.hpp"
#include "ToolHost.hpp"

namespace {

namespace fs = std::filesystem;

// Whether some folder under `volumes` holds an entry yet; waits up to a minute for one.
std::optional<fs::path> volumeBeingUnpacked(const fs::path& volumes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (fs::directory_iterator it(volumes, error), end; !error && it != end; ++it) {
      if (!fs::is_empty(it->path(), error) && !error) {
        return it->path();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(KilledAttach, LeavesAVolumeThatDetachAndTheSweepRemove) {
  TalvoTest::ToolHost host;
  // The sweep runs the tool with this process's environment.
  ASSERT_EQ(::setenv("TALVO_PLATFORM_ROOT", host.root.c_str(), 1), 0);
  const auto system = Platform::profileAt(host.home, host.root, TALVO_TOOLS_DIR, "14.0.0");
  const fs::path cache = host.directory / "cache";
  fs::create_directories(cache);
  const auto image = cache / "image.dmg";
  // Tens of thousands of entries, 63 levels down: seconds of unpacking to be killed in.
  TalvoTest::writeGeneratedImage(image, {63, 8, 30'000, 8, 0});
  fs::create_directories(host.root / "Volumes");

  for (const bool sweep : {false, true}) {
    SCOPED_TRACE(sweep ? "the sweep" : "detach");
    Platform::ProcessOptions options;
    options.output = Platform::StandardStream::nullDevice;
    options.error = Platform::StandardStream::nullDevice;
    Platform::Process attach(TalvoTest::toolPath("hdiutil"), {"attach", "-plist", image.string()},
                             options);
    const auto volume = volumeBeingUnpacked(host.volumes());
    ASSERT_EQ(::kill(attach.pid(), SIGKILL), 0);
    const auto ended = attach.wait();
    ASSERT_TRUE(volume.has_value());
    ASSERT_EQ(ended.reason, Platform::Termination::Reason::uncaughtSignal)
        << "the attach finished before it was killed";

    const auto listing =
        Platform::PropertyList::parse(host.tool("hdiutil", {"info", "-plist"}).output);
    const auto* images = listing.array("images");
    ASSERT_TRUE(images && images->size() == 1) << "the killed attach's volume is recorded";
    EXPECT_EQ(TalvoTest::mountPointOf(images->front()), volume->string());

    if (sweep) {
      InstallerCore::InstallerDiskImage::detachLeftovers(cache, system);
    } else {
      EXPECT_EQ(host.tool("hdiutil", {"detach", volume->string()}).status, 0);
    }
    EXPECT_TRUE(host.volumeNames().empty());
    EXPECT_EQ(host.tool("hdiutil", {"info"}).output, "");
  }
}

}  // namespace
