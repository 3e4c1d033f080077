// The window on screens that its design size does not fit (small screens, large scale factors):
// scaled down as a whole and placed inside the screen's free area, so that the footer with its
// status line and Retry can always be seen.
#include <gtest/gtest.h>
#include <qpa/qplatformnativeinterface.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <cmath>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/WelcomeView.hpp"
#include "TalvoInstaller/WindowFit.hpp"
#include "ViewTestSupport.hpp"

using TalvoInstaller::InstallerWindow;
using TalvoInstaller::WelcomeView;
using TalvoInstaller::WindowFit;
using namespace ViewTestSupport;

namespace {

constexpr int generousMilliseconds = 30000;
const QSize design(780, 570);
const QColor white(255, 255, 255);

// A screen as its user has it: its pixels, the scale factor of the desktop (QT_SCALE_FACTOR, or
// the desktop's own setting), and what its panels take from the top and the bottom.
struct Screen {
  const char* name;
  QSize pixels;
  qreal factor;
  int topPanel = 0;
  int bottomPanel = 0;

  // The free area in the device-independent pixels that windows are placed in.
  QRect available() const {
    const QSize logical(static_cast<int>(pixels.width() / factor),
                        static_cast<int>(pixels.height() / factor));
    return QRect(QPoint(0, 0), logical).adjusted(0, topPanel, 0, -bottomPanel);
  }
};

const std::vector<Screen> screens{
    {"FullHD", {1920, 1080}, 1},
    {"FullHDAt2", {1920, 1080}, 2, 27},
    {"Laptop1280x800", {1280, 800}, 1, 27},
    {"Laptop1280x800At1_25", {1280, 800}, 1.25},
    {"Laptop1280x800At1_5", {1280, 800}, 1.5},
    {"Laptop1280x800At1_5WithPanels", {1280, 800}, 1.5, 27, 40},
    {"Laptop1280x800At2", {1280, 800}, 2},
    {"Netbook1024x600", {1024, 600}, 1, 0, 32},
    {"Old800x600", {800, 600}, 1},
    {"Portrait768x1024At1_5", {768, 1024}, 1.5},
    {"HiDPI3840x2160At3", {3840, 2160}, 3},
};

// Frames that window systems draw: none (a bare X server), offscreen's own, a title bar.
const std::vector<QMargins> frames{{0, 0, 0, 0}, {1, 1, 1, 1}, {4, 30, 4, 4}};

std::string frameName(const QMargins& frame) {
  return std::to_string(frame.left()) + "," + std::to_string(frame.top()) + "," +
         std::to_string(frame.right()) + "," + std::to_string(frame.bottom());
}

TEST(WindowFit, TheWindowWithItsFrameLiesInsideTheFreeAreaAndKeepsItsProportions) {
  for (const Screen& screen : screens) {
    for (const QMargins& frame : frames) {
      SCOPED_TRACE(std::string(screen.name) + " frame " + frameName(frame));
      const QRect available = screen.available();
      const WindowFit fit = WindowFit::into(design, available, frame);
      const QRect outer = fit.geometry.marginsAdded(frame);
      EXPECT_TRUE(available.contains(outer))
          << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();

      const bool designFits = available.width() >= design.width() + frame.left() + frame.right() &&
                              available.height() >= design.height() + frame.top() + frame.bottom();
      if (designFits) {
        EXPECT_EQ(fit.scale, 1);
        EXPECT_EQ(fit.geometry.size(), design);
      } else {
        EXPECT_LT(fit.scale, 1);
        // As large as the area allows: one side (with the frame) meets the area's edges.
        EXPECT_TRUE(outer.width() >= available.width() - 1 ||
                    outer.height() >= available.height() - 1);
      }
      // Scaled as a whole: each side is the design's at the one scale, to the pixel.
      EXPECT_NEAR(fit.geometry.width(), design.width() * fit.scale, 1);
      EXPECT_NEAR(fit.geometry.height(), design.height() * fit.scale, 1);
      // Centred in the free area.
      EXPECT_LE(std::abs((outer.left() - available.left()) - (available.right() - outer.right())),
                1);
      EXPECT_LE(std::abs((outer.top() - available.top()) - (available.bottom() - outer.bottom())),
                1);
    }
  }
}

TEST(WindowFit, ScaledFramesThatMeetInTheDesignStillMeet) {
  // The footer blend lies on the intro area's lower 60 pixels; the bar ends where the button
  // ends; at any scale neither gap nor overlap appears between frames that share an edge.
  for (const qreal scale : {1.0, 0.9, 0.7018, 0.625, 0.5, 1.0 / 3}) {
    const QRect intro = TalvoInstaller::scaledFrame(QRect(0, 0, 780, 480), scale);
    const QRect footer = TalvoInstaller::scaledFrame(QRect(0, 420, 780, 60), scale);
    const QRect bar = TalvoInstaller::scaledFrame(QRect(36, 500, 708, 8), scale);
    const QRect retry = TalvoInstaller::scaledFrame(QRect(624, 518, 120, 32), scale);
    EXPECT_EQ(footer.bottom(), intro.bottom()) << scale;
    EXPECT_EQ(bar.right(), retry.right()) << scale;
    EXPECT_EQ(TalvoInstaller::scaledFrame(QRect(0, 0, 780, 570), scale),
              QRect(0, 0, TalvoInstaller::scaledLength(780, scale),
                    TalvoInstaller::scaledLength(570, scale)));
  }
}

// The offscreen platform's screen, changed for a test as a user changes a display's resolution
// and scale, and put back afterwards.
class ScreenSetting {
 public:
  ScreenSetting() {
    native_ = QGuiApplication::platformNativeInterface();
    get_ = reinterpret_cast<Get>(native_->nativeResourceForIntegration("configuration"));
    set_ = reinterpret_cast<Set>(native_->nativeResourceForIntegration("setConfiguration"));
    if (get_ && set_) {
      original_ = get_(native_);
    }
  }
  ~ScreenSetting() {
    if (set_) {
      set_(original_, native_);
      QCoreApplication::processEvents();
    }
  }
  bool usable() const { return get_ && set_; }

  // The screen at `pixels` with its desktop scaled by `factor`, as Qt scales by a screen's
  // logical DPI.
  void set(const QSize& pixels, qreal factor) {
    QJsonObject configuration = original_;
    QJsonArray list = configuration["screens"].toArray();
    QJsonObject screen = list[0].toObject();
    screen["width"] = pixels.width();
    screen["height"] = pixels.height();
    screen["logicalDpi"] = static_cast<int>(std::lround(96 * factor));
    list[0] = screen;
    configuration["screens"] = list;
    set_(configuration, native_);
    QCoreApplication::processEvents();
  }

 private:
  using Get = QJsonObject (*)(QPlatformNativeInterface*);
  using Set = void (*)(const QJsonObject&, QPlatformNativeInterface*);
  QPlatformNativeInterface* native_ = nullptr;
  Get get_ = nullptr;
  Set set_ = nullptr;
  QJsonObject original_;
};

QRect globalFrame(const QWidget& widget) {
  return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

const QString longestError =
    "Talvo is running. Save your work and quit Talvo, then click Retry to continue installing.";

TEST(WindowFit, OnEveryScreenTheErrorAndRetryAreInsideTheFreeArea) {
  ScreenSetting setting;
  ASSERT_TRUE(setting.usable()) << "the offscreen platform lets a test change its screen";
  for (const Screen& screen : screens) {
    if (screen.topPanel != 0 || screen.bottomPanel != 0) {
      continue;  // the offscreen screen has no panels; the table above covers them
    }
    SCOPED_TRACE(screen.name);
    setting.set(screen.pixels, screen.factor);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LE(std::abs(available.width() - screen.available().width()), 1);

    InstallerWindow window("Retry", false, QStringList{"en-US"}, QString());
    window.label()->setText(longestError);
    window.setErrorPresentation(true);
    window.present();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, generousMilliseconds));

    EXPECT_TRUE(available.contains(window.frameGeometry()));
    for (const QWidget* part :
         {static_cast<const QWidget*>(window.label()), static_cast<const QWidget*>(window.action()),
          static_cast<const QWidget*>(window.welcome())}) {
      EXPECT_TRUE(available.contains(globalFrame(*part)))
          << part->metaObject()->className() << " at " << globalFrame(*part).x() << ","
          << globalFrame(*part).y();
    }
    const bool fits = screen.available().width() >= 782 && screen.available().height() >= 572;
    EXPECT_EQ(window.scale() == 1, fits) << window.scale();
    EXPECT_NEAR(window.width(), 780 * window.scale(), 1);
    EXPECT_NEAR(window.height(), 570 * window.scale(), 1);

    // As drawn, in the screen's pixels: Retry's bezel is there, and the error's ink stays in its
    // two lines left of it.
    const QImage image = render(window);
    const qreal ratio = image.devicePixelRatio();
    const auto pixels = [ratio](const QRect& frame) {
      return QRect(QPoint(std::lround(frame.left() * ratio), std::lround(frame.top() * ratio)),
                   QPoint(std::lround((frame.right() + 1) * ratio) - 1,
                          std::lround((frame.bottom() + 1) * ratio) - 1));
    };
    const QRect retry = pixels(window.action()->geometry());
    int buttonInk = 0;
    for (int x = retry.left(); x <= retry.right(); ++x) {
      for (int y = retry.top(); y <= retry.bottom(); ++y) {
        buttonInk += distance(image.pixelColor(x, y), white) > 8 ? 1 : 0;
      }
    }
    EXPECT_GT(buttonInk, retry.width()) << "Retry is drawn";
    const QRect line = pixels(window.label()->geometry());
    int inkOutside = 0;
    int inkRows = 0;
    bool previousRowInk = false;
    for (int y = pixels(window.welcome()->geometry()).bottom() + 1; y < image.height(); ++y) {
      bool rowInk = false;
      for (int x = 0; x < retry.left(); ++x) {
        if (distance(image.pixelColor(x, y), white) > 60) {
          rowInk = true;
          inkOutside += line.contains(x, y) ? 0 : 1;
        }
      }
      inkRows += rowInk && !previousRowInk ? 1 : 0;
      previousRowInk = rowInk;
    }
    EXPECT_EQ(inkOutside, 0) << "the error stays in its status line";
    EXPECT_EQ(inkRows, 2) << "the longest error still takes two lines";

    // The progress presentation's bar and percentage are inside too.
    window.setErrorPresentation(false);
    window.percentage()->setText("42.0%");
    EXPECT_TRUE(available.contains(globalFrame(*window.bar())));
    EXPECT_TRUE(available.contains(globalFrame(*window.percentage())));
  }
}

TEST(WindowFit, TheWindowFollowsAChangeOfItsScreen) {
  ScreenSetting setting;
  ASSERT_TRUE(setting.usable());
  setting.set({1920, 1080}, 1);
  InstallerWindow window("Retry", false, QStringList{"en-US"}, QString());
  window.setErrorPresentation(true);
  window.present();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, generousMilliseconds));
  EXPECT_EQ(window.scale(), 1);
  EXPECT_EQ(window.size(), design);

  // Moved by the user, the window stays where it was put while the screen still holds it.
  window.move(window.pos() + QPoint(40, 30));
  const QPoint moved = window.pos();
  setting.set({1920, 1200}, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.pos(), moved);
  EXPECT_EQ(window.scale(), 1);

  // The user sets the desktop's scale to 2 on a laptop screen: the window shrinks into it.
  setting.set({1280, 800}, 2);
  const QRect small = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.scale() < 1; }, generousMilliseconds));
  EXPECT_TRUE(small.contains(window.frameGeometry()))
      << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
      << window.frameGeometry().width() << "x" << window.frameGeometry().height() << " in "
      << small.width() << "x" << small.height();
  EXPECT_TRUE(small.contains(globalFrame(*window.action())));

  // And back: the design size again.
  setting.set({1920, 1080}, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.scale() == 1; }, generousMilliseconds));
  EXPECT_EQ(window.size(), design);
}

TEST(WindowFit, TheWelcomePageIsDrawnAtTheWindowsScale) {
  WelcomeView full(QRect(0, 0, 780, 480));
  WelcomeView half(QRect(0, 0, 390, 240));
  half.setScale(0.5);
  const QImage large = render(full);
  const QImage small = render(half);
  // The card (x 420 to 730 at the design size) ends at half its place; the background shows
  // beyond it, down to the bottom of the smaller page.
  EXPECT_TRUE(pixelIs(small, 360, 100, white, 3));
  EXPECT_FALSE(pixelIs(small, 370, 100, white, 3));
  EXPECT_TRUE(pixelIs(small, 5, 239, white, 3)) << "the gradient ends white at the bottom";
  // The whole page, halved, is the design's page halved.
  const QImage halved = large.scaled(390, 240, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  long long difference = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 390; ++x) {
      difference += distance(halved.pixelColor(x, y), small.pixelColor(x, y));
    }
  }
  EXPECT_LT(difference / (390 * 240), 6) << "mean difference per pixel";
}

}  // namespace
