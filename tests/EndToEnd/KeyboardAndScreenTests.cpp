// The built installer on a virtual display as people meet it there: its window with an error
// inside a small screen at every scale factor, and the keys that close it, pressed as from a
// keyboard through the X server.
#include <gtest/gtest.h>

#include <string>

#include "EndToEndHost.hpp"
#include "VirtualDisplay.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

constexpr auto endsWithin = std::chrono::seconds(20);

struct Scale {
  std::string factor;
  std::string name;
};

class OnA1280x800Screen : public testing::TestWithParam<Scale> {};

// QT_SCALE_FACTOR 2 leaves the window 640 by 400 of the screen's device-independent pixels: at
// its design size (780 by 570) the status line, the bar and Retry would lie below the screen.
TEST_P(OnA1280x800Screen, TheWindowWithItsErrorLiesInsideTheScreenAndEscapeClosesIt) {
  EndToEndHost host;
  host.publish("2.0.0");  // and no server: the feed cannot be fetched, an error is shown
  VirtualDisplay display(host.directory / "logs");
  auto run = host.startInstaller("scaled", {},
                                 {{"QT_QPA_PLATFORM", "xcb"},
                                  {"DISPLAY", display.name()},
                                  {"QT_SCALE_FACTOR", GetParam().factor}});
  ASSERT_TRUE(lastEventBecomes(host, "installer_failed")) << run->error();

  std::optional<VirtualDisplay::Place> place;
  ASSERT_TRUE(eventually([&] {
    return (place = display.windowPlace("Talvo Installer")).has_value();
  })) << run->error();
  std::printf("at scale %s the window is %dx%d at %d,%d on the %dx%d screen\n",
              GetParam().factor.c_str(), place->width, place->height, place->x, place->y,
              VirtualDisplay::width, VirtualDisplay::height);
  EXPECT_GE(place->x, 0);
  EXPECT_GE(place->y, 0);
  EXPECT_LE(place->x + place->width, VirtualDisplay::width);
  EXPECT_LE(place->y + place->height, VirtualDisplay::height);
  // Scaled as a whole: the design's proportions, to a pixel or two.
  EXPECT_NEAR(place->width * 570.0 / 780.0, place->height, 2);

  // The error is shown: Escape closes the window, and so the installer, at once.
  ASSERT_TRUE(display.pressKey("Talvo Installer", "Escape"));
  const auto status = run->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << "Escape with an error shown left the installer running\n"
                                  << run->error();
  EXPECT_EQ(*status, 0) << run->error();
  EXPECT_EQ(host.events(), (Events{"installer_opened", "installer_failed"}));
}

INSTANTIATE_TEST_SUITE_P(Scales, OnA1280x800Screen,
                         testing::Values(Scale{"1", "Unscaled"}, Scale{"1.5", "At1_5"},
                                         Scale{"2", "At2"}),
                         [](const auto& info) { return info.param.name; });

// The platform's quit key during the download does what the close button does: what arrived is
// kept, "cancelled" is recorded, the installer ends.
TEST(Keyboard, TheQuitKeyDuringTheDownloadClosesAsTheCloseButtonDoes) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer("    location /desktop/mac/ { limit_rate 128k; }");
  const fs::path partial = host.cache() / host.cachedImageName("2.0.0");
  VirtualDisplay display(host.directory / "logs");
  auto run = host.startInstaller("quit-key", {},
                                 {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}});
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::file_size(partial, error) > 64 * 1024 && !error;
  })) << run->error();
  ASSERT_TRUE(display.pressKey("Talvo Installer", "Control+q"));
  const auto status = run->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << "the quit key left the installer running\n" << run->error();
  EXPECT_EQ(*status, 0) << run->error();
  EXPECT_EQ(host.events(),
            (Events{"installer_opened", "manifest_resolved", "payload_started", "cancelled"}));
  EXPECT_GT(fs::file_size(partial), 0u) << "what arrived is kept";
}

}  // namespace
}  // namespace EndToEnd
