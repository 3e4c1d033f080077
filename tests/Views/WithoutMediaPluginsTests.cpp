#include <gtest/gtest.h>

#include <QTest>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/IntroPlayback.hpp"
#include "ViewTestSupport.hpp"

using TalvoInstaller::InstallerWindow;
using namespace ViewTestSupport;

namespace {

constexpr int generousMilliseconds = 60000;

// With the intro videos in the resources but no GStreamer plugin anywhere, the window comes up
// with the drawn welcome page, which stays: no player is ever made (Qt Multimedia would crash
// making one).
TEST(WithoutMediaPlugins, TheWindowShowsTheWelcomePageForGood) {
  InstallerWindow window("Retry", false, {"en-US"}, QStringLiteral(TALVO_SOURCE_DIR "/Resources"));
  window.present();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, generousMilliseconds));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return window.welcome()->isPlaybackDecided(); }, generousMilliseconds));
  EXPECT_FALSE(TalvoInstaller::introVideoPlayability().result());
  EXPECT_EQ(window.welcome()->player(), nullptr);
  EXPECT_EQ(window.welcome()->videoWidget(), nullptr);
  EXPECT_FALSE(window.welcome()->isVideoReady());
  EXPECT_TRUE(window.welcome()->fallback()->isVisible());

  // The welcome page as drawn: its pale violet top and the white card with its purple title.
  window.label()->setText("Checking release…");
  const QImage image = render(window);
  EXPECT_TRUE(pixelIs(image, 5, 5, rgb(0.94, 0.92, 1.0), 3));
  EXPECT_TRUE(pixelIs(image, 700, 300, QColor(255, 255, 255), 3));
}

}  // namespace
