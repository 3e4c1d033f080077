#include <gtest/gtest.h>

#include <QAccessible>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <limits>
#include <optional>

#include "TalvoInstaller/DownloadProgressView.hpp"
#include "ViewTestSupport.hpp"
#include "support/TestNames.hpp"

using TalvoInstaller::DownloadProgressView;
using TalvoInstaller::InstallerFooterBlend;
using namespace ViewTestSupport;

namespace {

const QColor track = rgb(0.9, 0.93, 0.96);
const QColor fill = rgb(0.04, 0.48, 1.0);
constexpr int barWidth = 708;
constexpr int barHeight = 8;

struct BarCase {
  const char* name;
  double minValue;
  double maxValue;
  double value;
  bool indeterminate;
  int filledWidth;  // 0: only the track is drawn
};

void PrintTo(const BarCase& c, std::ostream* os) {
  *os << c.name;
}

class BarDrawing : public testing::TestWithParam<BarCase> {};

// Reads the middle row, away from the rounded ends: every pixel left of the fill's end is the
// fill colour and every pixel right of it the track colour.
TEST_P(BarDrawing, FillsTheExpectedWidthInTheFillColourOverTheTrack) {
  const BarCase& c = GetParam();
  DownloadProgressView bar(QRect(0, 0, barWidth, barHeight));
  bar.setMinValue(c.minValue);
  bar.setMaxValue(c.maxValue);
  bar.setDoubleValue(c.value);
  bar.setIndeterminate(c.indeterminate);
  const QImage image = renderAlone(bar);
  ASSERT_EQ(image.size(), QSize(barWidth, barHeight));

  const int middle = barHeight / 2;
  for (int x = 4; x < barWidth - 4; ++x) {
    const QColor& expected = x < c.filledWidth ? fill : track;
    ASSERT_TRUE(pixelIs(image, x, middle, expected)) << c.name;
  }
  // The ends are rounded: the corner pixels are not part of the bar's rectangle fill.
  EXPECT_LT(image.pixelColor(0, 0).alpha(), 128) << c.name;
  EXPECT_LT(image.pixelColor(barWidth - 1, barHeight - 1).alpha(), 128) << c.name;
}

const double notANumber = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Fractions, BarDrawing,
    testing::Values(BarCase{"empty", 0, 100, 0, false, 0},
                    BarCase{"half", 0, 100, 50, false, barWidth / 2},
                    BarCase{"beyond the maximum", 0, 100, 150, false, barWidth},
                    BarCase{"full", 0, 100, 100, false, barWidth},
                    BarCase{"indeterminate at zero", 0, 100, 0, true, barWidth},
                    BarCase{"indeterminate with a negative value", 0, 100, -20, true, barWidth},
                    BarCase{"span below 1 is not a divisor", 0, 0.5, 0.25, false, barWidth / 4},
                    BarCase{"span of exactly 1 divides", 0, 1, 0.5, false, barWidth / 2},
                    BarCase{"offset range", 10, 110, 60, false, barWidth / 2},
                    BarCase{"negative", 0, 100, -10, false, 0},
                    BarCase{"not a number", 0, 100, notANumber, false, 0}),
    [](const testing::TestParamInfo<BarCase>& info) {
      return TalvoTest::testName(info.param.name);
    });

TEST(DownloadProgressView, StartsDeterminateAndEmptyOverTheRangeZeroToHundred) {
  DownloadProgressView bar;
  EXPECT_EQ(bar.minValue(), 0);
  EXPECT_EQ(bar.maxValue(), 100);
  EXPECT_EQ(bar.doubleValue(), 0);
  EXPECT_FALSE(bar.isIndeterminate());
  EXPECT_EQ(bar.geometry().size(), QSize(0, 0));
}

// A progress bar that reads its value and offers nothing to do: no value interface, which Qt's
// bridge to AT-SPI would turn into Increase and Decrease actions.
TEST(DownloadProgressView, PresentsItselfToAccessibilityAsAProgressBarThatOffersNoActions) {
  DownloadProgressView bar(QRect(0, 0, barWidth, barHeight));
  bar.setAccessibleName("Download progress");
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->role(), QAccessible::ProgressBar);
  EXPECT_EQ(accessible->text(QAccessible::Name), "Download progress");
  EXPECT_EQ(accessible->valueInterface(), nullptr);
  EXPECT_EQ(accessible->actionInterface(), nullptr);

  bar.setDoubleValue(42.5);
  EXPECT_EQ(accessible->text(QAccessible::Value), "42.5");
  EXPECT_EQ(bar.accessibilityValue(), std::optional<double>(42.5));
  bar.setIndeterminate(true);
  EXPECT_EQ(accessible->text(QAccessible::Value), "") << "an indeterminate bar has no value";
  EXPECT_EQ(bar.accessibilityValue(), std::nullopt);
  bar.setIndeterminate(false);
  // A bar emptied again reads as empty, not as the last value it showed.
  bar.setDoubleValue(0);
  EXPECT_EQ(accessible->text(QAccessible::Value), "0");
  EXPECT_EQ(bar.accessibilityValue(), std::optional<double>(0));
}

TEST(DownloadProgressView, PulseIsNotStartedOnADeterminateBar) {
  DownloadProgressView bar(QRect(0, 0, barWidth, barHeight));
  bar.startAnimation();
  EXPECT_EQ(bar.animation(DownloadProgressView::activityKey), nullptr);
  EXPECT_EQ(bar.opacity(), 1);
}

// The pulse fades from 1 to 0.45 in 0.8 s, back in 0.8 s, and repeats until removed.
TEST(DownloadProgressView, PulseCyclesTheOpacityUnderTheActivityKeyUntilRemoved) {
  // The fade shows where the bar is composed into its window.
  QWidget window;
  window.resize(barWidth, barHeight);
  QPalette palette;
  palette.setColor(QPalette::Window, Qt::white);
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  DownloadProgressView bar(QRect(0, 0, barWidth, barHeight), &window);
  const QPoint middle(barWidth / 2, barHeight / 2);
  const QColor white(255, 255, 255);

  bar.setIndeterminate(true);
  bar.startAnimation(&bar);
  auto* pulse =
      qobject_cast<QSequentialAnimationGroup*>(bar.animation(DownloadProgressView::activityKey));
  ASSERT_NE(pulse, nullptr);
  EXPECT_EQ(pulse->state(), QAbstractAnimation::Running);
  EXPECT_EQ(pulse->loopCount(), -1) << "repeats forever";
  ASSERT_EQ(pulse->animationCount(), 2);
  auto* fadeOut = qobject_cast<QPropertyAnimation*>(pulse->animationAt(0));
  auto* fadeIn = qobject_cast<QPropertyAnimation*>(pulse->animationAt(1));
  ASSERT_NE(fadeOut, nullptr);
  ASSERT_NE(fadeIn, nullptr);
  EXPECT_EQ(fadeOut->propertyName(), "opacity");
  EXPECT_EQ(fadeOut->startValue().toDouble(), 1.0);
  EXPECT_EQ(fadeOut->endValue().toDouble(), 0.45);
  EXPECT_EQ(fadeOut->duration(), 800);
  EXPECT_EQ(fadeOut->easingCurve().type(), QEasingCurve::Linear);
  EXPECT_EQ(fadeIn->propertyName(), "opacity");
  EXPECT_EQ(fadeIn->startValue().toDouble(), 0.45);
  EXPECT_EQ(fadeIn->endValue().toDouble(), 1.0);
  EXPECT_EQ(fadeIn->duration(), 800);

  // Stepping the pulse by hand shows that it drives what is drawn.
  pulse->pause();
  pulse->setCurrentTime(800);
  EXPECT_NEAR(bar.opacity(), 0.45, 1e-9);
  EXPECT_TRUE(pixelIs(render(window), middle.x(), middle.y(), over(fill, 0.45, white), 2));
  pulse->setCurrentTime(1600 * 3 + 1200);
  EXPECT_NEAR(bar.opacity(), 0.725, 1e-9) << "fourth cycle, halfway back";
  pulse->resume();

  // Starting again replaces the pulse rather than adding a second one.
  bar.startAnimation();
  QAbstractAnimation* replacement = bar.animation(DownloadProgressView::activityKey);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->state(), QAbstractAnimation::Running);

  bar.removeAnimation(DownloadProgressView::activityKey);
  EXPECT_EQ(bar.animation(DownloadProgressView::activityKey), nullptr);
  EXPECT_EQ(bar.opacity(), 1);
  EXPECT_TRUE(pixelIs(render(window), middle.x(), middle.y(), fill, 2));
  bar.removeAnimation(DownloadProgressView::activityKey);  // removing nothing is harmless
}

TEST(InstallerFooterBlend, FadesFromOpaqueWhiteAtTheBottomToTransparentAtTheTop) {
  InstallerFooterBlend blend(QRect(0, 90, 780, 60));
  EXPECT_EQ(blend.geometry(), QRect(0, 90, 780, 60));
  const QImage image = renderAlone(blend);
  for (const int x : {0, 390, 779}) {
    EXPECT_GE(image.pixelColor(x, 59).alpha(), 248) << "bottom row at " << x;
    EXPECT_LE(image.pixelColor(x, 0).alpha(), 7) << "top row at " << x;
    EXPECT_NEAR(image.pixelColor(x, 30).alpha(), 128, 6) << "middle row at " << x;
  }
  // The blend is white wherever it is visible.
  const QColor middle = image.pixelColor(200, 45);
  EXPECT_EQ(middle.red(), 255);
  EXPECT_EQ(middle.green(), 255);
  EXPECT_EQ(middle.blue(), 255);
  EXPECT_TRUE(blend.testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
