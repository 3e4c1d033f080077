#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "TalvoInstaller/WelcomeView.hpp"
#include "ViewTestSupport.hpp"

using TalvoInstaller::WelcomeView;
using namespace ViewTestSupport;

namespace {

const QColor accent = rgb(0.43, 0.3, 0.91);
const QColor white(255, 255, 255);

QImage renderPage(int page) {
  WelcomeView view(QRect(0, 0, 780, 480));
  view.setPage(page);
  return render(view);
}

// How much of the pixel is covered by `color` drawn over white, from the green channel (the
// channel where the accent differs most from white).
double coverage(const QImage& image, int x, int y, const QColor& color) {
  return (255.0 - image.pixelColor(x, y).green()) / (255.0 - color.green());
}

int pixelsNear(const QImage& image, const QRect& area, const QColor& color, int tolerance) {
  int count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      count += distance(image.pixelColor(x, y), color) <= tolerance ? 1 : 0;
    }
  }
  return count;
}

TEST(WelcomeView, StartsOnTheFirstPageWithThePurpleAccent) {
  WelcomeView view;
  EXPECT_EQ(view.page(), 0);
  EXPECT_EQ(distance(view.purple(), accent), 0) << describe(view.purple());
  EXPECT_THROW(view.setPage(3), std::out_of_range);
  EXPECT_THROW(view.setPage(-1), std::out_of_range);
  EXPECT_EQ(view.page(), 0);
}

TEST(WelcomeView, BackgroundRunsFromPaleVioletAtTheTopToWhiteAtTheBottom) {
  const QImage image = renderPage(0);
  EXPECT_TRUE(pixelIs(image, 5, 0, rgb(0.94, 0.92, 1.0), 3));
  EXPECT_TRUE(pixelIs(image, 5, 479, white, 3));
  EXPECT_TRUE(pixelIs(image, 5, 240, rgb(0.97, 0.96, 1.0), 3));
}

TEST(WelcomeView, WordmarkAndCardTitleAreInTheAccentColour) {
  const QImage image = renderPage(0);
  EXPECT_GT(pixelsNear(image, QRect(40, 34, 200, 42), accent, 10), 40) << "wordmark";
  EXPECT_GT(pixelsNear(image, QRect(442, 101, 270, 25), accent, 10), 20) << "card title";
  // The headline is near black, the subtitle dark grey.
  EXPECT_GT(pixelsNear(image, QRect(40, 118, 350, 110), rgb(0.16, 0.16, 0.16), 10), 100);
  EXPECT_GT(pixelsNear(image, QRect(40, 244, 320, 65), rgb(1 / 3.0, 1 / 3.0, 1 / 3.0), 10), 20);
}

// 32 bars, 4 wide every 8, centred on y 160, of height 8 + (17 i mod 38).
TEST(WelcomeView, WaveformBarsHaveTheirHeightsAndAreCentredOnTheirLine) {
  const QImage image = renderPage(0);
  const QColor bar = over(accent, 0.65, white);
  constexpr std::array<int, 4> firstHeights{8, 25, 42, 21};
  for (int i = 0; i < 32; ++i) {
    const int expected = i < 4 ? firstHeights[static_cast<std::size_t>(i)] : 8 + (17 * i) % 38;
    const int x = 444 + 8 * i + 1;
    double height = 0;
    double weightedY = 0;
    for (int y = 120; y < 200; ++y) {
      const double covered = coverage(image, x, y, bar);
      height += covered;
      weightedY += covered * (y + 0.5);
    }
    EXPECT_NEAR(height, expected, 0.8) << "bar " << i;
    EXPECT_NEAR(weightedY / height, 160, 0.5) << "bar " << i;
    EXPECT_TRUE(pixelIs(image, x, 160, bar, 3)) << "bar " << i;
    EXPECT_TRUE(pixelIs(image, x + 5, 160, white, 1)) << "gap after bar " << i;
  }
}

TEST(WelcomeView, CardIsAWhiteRoundedRectangleWithAShadowBelowIt) {
  const QImage image = renderPage(0);
  // Inside, away from the content, the card is pure white.
  EXPECT_TRUE(pixelIs(image, 700, 90, white, 0));
  EXPECT_TRUE(pixelIs(image, 425, 200, white, 0));
  EXPECT_TRUE(pixelIs(image, 720, 312, white, 0));
  // Its corners are rounded with a radius of 18: the bounding corner is not card.
  EXPECT_GT(distance(image.pixelColor(421, 77), white), 3);
  EXPECT_GT(distance(image.pixelColor(728, 320), white), 3);

  // The shadow is the accent at a low alpha and falls downwards: compare with the background
  // at the same height, left of everything.
  const auto darkening = [&](int x, int y) {
    return image.pixelColor(10, y).green() - image.pixelColor(x, y).green();
  };
  const int below = darkening(575, 328);
  const int above = darkening(575, 70);
  EXPECT_GT(below, 3) << "a shadow under the card";
  EXPECT_GT(below, above) << "the shadow is offset downwards";
  EXPECT_GT(darkening(575, 328), darkening(575, 350)) << "the shadow fades with distance";
  EXPECT_LT(darkening(575, 380), 2) << "and is gone 58 pixels below the card";
  const QColor shadowed = image.pixelColor(575, 328);
  EXPECT_GT(shadowed.blue(), shadowed.green()) << "tinted with the accent";
}

TEST(WelcomeView, ThreeRowsOfBadgeAndTwoTextLinesFollowTheWaveform) {
  const QImage image = renderPage(0);
  const QColor badge = over(accent, 0.12, white);
  for (int row = 0; row < 3; ++row) {
    const int y = 204 + 39 * row;
    EXPECT_TRUE(pixelIs(image, 461, y + 11, badge, 2)) << "badge of row " << row + 1;
    EXPECT_TRUE(pixelIs(image, 500, y + 6, rgb(0.89, 0.89, 0.89), 2)) << "first line " << row + 1;
    EXPECT_TRUE(pixelIs(image, 500, y + 17, rgb(0.94, 0.94, 0.94), 2)) << "second line " << row + 1;
    EXPECT_TRUE(pixelIs(image, 500, y + 30, white, 0)) << "space after row " << row + 1;
    EXPECT_GT(pixelsNear(image, QRect(448, y + 2, 16, 18), accent, 40), 3) << "number " << row + 1;
  }
  // The first lines shorten from row to row: 204, 179 and 154 wide from x 476.
  constexpr std::array<int, 3> firstLineEnds{476 + 204, 476 + 179, 476 + 154};
  for (int row = 0; row < 3; ++row) {
    const int y = 204 + 39 * row + 6;
    const int end = firstLineEnds[static_cast<std::size_t>(row)];
    EXPECT_TRUE(pixelIs(image, end - 4, y, rgb(0.89, 0.89, 0.89), 2)) << "row " << row + 1;
    EXPECT_TRUE(pixelIs(image, end + 1, y, white, 0)) << "row " << row + 1;
  }
}

TEST(WelcomeView, OtherPagesHaveNoWaveformAndStartTheirRowsHigher) {
  for (const int page : {1, 2}) {
    const QImage image = renderPage(page);
    EXPECT_TRUE(pixelIs(image, 500, 160, rgb(0.89, 0.89, 0.89), 2))
        << "page " << page << ": the first row's line lies where the waveform was";
    EXPECT_TRUE(pixelIs(image, 461, 140, white, 0)) << "page " << page << ": no waveform bar";
    EXPECT_TRUE(pixelIs(image, 461, 154 + 11, over(accent, 0.12, white), 2)) << "page " << page;
    EXPECT_TRUE(pixelIs(image, 500, 282 + 6, white, 0)) << "page " << page << ": no row at y 282";
  }
  // Page 1 marks its rows with a check mark instead of a number: the badges differ.
  const QImage first = renderPage(0);
  const QImage checked = renderPage(1);
  EXPECT_NE(first.copy(448, 206, 16, 18), checked.copy(448, 156, 16, 18));
}

}  // namespace
