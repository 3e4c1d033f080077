#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cmath>
#include <string>

namespace ViewTestSupport {

// The widget as drawn, in 32-bit ARGB (not premultiplied) so that colours read back directly.
inline QImage render(QWidget& widget) {
  return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// The widget alone over transparent pixels, for views that are partly see-through.
inline QImage renderAlone(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image.convertToFormat(QImage::Format_ARGB32);
}

// A colour from components between 0 and 1, rounded the way an 8-bit surface stores them.
inline QColor rgb(double red, double green, double blue, double alpha = 1) {
  return QColor(
      static_cast<int>(std::lround(red * 255)), static_cast<int>(std::lround(green * 255)),
      static_cast<int>(std::lround(blue * 255)), static_cast<int>(std::lround(alpha * 255)));
}

// `color` at `alpha` over an opaque `background`.
inline QColor over(const QColor& color, double alpha, const QColor& background) {
  const auto mix = [alpha](int top, int bottom) {
    return static_cast<int>(std::lround(top * alpha + bottom * (1 - alpha)));
  };
  return QColor(mix(color.red(), background.red()), mix(color.green(), background.green()),
                mix(color.blue(), background.blue()));
}

inline int distance(const QColor& a, const QColor& b) {
  return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                   std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha())});
}

inline std::string describe(const QColor& color) {
  return "rgba(" + std::to_string(color.red()) + ", " + std::to_string(color.green()) + ", " +
         std::to_string(color.blue()) + ", " + std::to_string(color.alpha()) + ")";
}

// Whether the pixel at x, y is `expected`, within `tolerance` per channel.
inline testing::AssertionResult pixelIs(const QImage& image, int x, int y, const QColor& expected,
                                        int tolerance = 2) {
  const QColor actual = image.pixelColor(x, y);
  if (distance(actual, expected) <= tolerance) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "pixel " << x << "," << y << " is " << describe(actual)
                                     << ", expected " << describe(expected);
}

}  // namespace ViewTestSupport
