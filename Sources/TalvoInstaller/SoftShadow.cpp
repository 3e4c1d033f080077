/*
 * Renders a blurred, tinted shadow of a path into an image. The shape is painted as an alpha
 * silhouette with room around it, its alpha is blurred as floats by three box passes in each
 * direction, and the result is scaled by the colour's opacity and written as premultiplied pixels.
 * The offset returned with the image places it in the shape's own coordinates.
 */
#include "TalvoInstaller/SoftShadow.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

namespace TalvoInstaller {
namespace {

// Widths of three successive box blurs that together approximate a Gaussian of `sigma`.
std::vector<int> boxWidthsForGaussian(double sigma) {
  constexpr int passes = 3;
  const double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
  int lower = static_cast<int>(std::floor(ideal));
  // Widths stay odd so that each window is centred on its pixel and the blur does not shift the
  // shadow.
  if (lower % 2 == 0) {
    --lower;
  }
  const int upper = lower + 2;
  // Solves for how many passes take the smaller width so that the combined variance comes closest
  // to sigma squared. For sigma 10, ideal is about 20.02, lower 19, upper 21 and m 1.5, which
  // rounds to 2: widths 19, 19, 21.
  const double m = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) /
                   (-4 * lower - 4);
  const int lowerCount = static_cast<int>(std::round(m));
  std::vector<int> widths;
  for (int pass = 0; pass < passes; ++pass) {
    widths.push_back(pass < lowerCount ? lower : upper);
  }
  return widths;
}

// One box blur of odd `width` along rows (stride 1) or columns (stride = row length), with
// zero outside the buffer.
void boxBlur(std::vector<float>& values, int lineCount, int lineLength, int lineStride,
             int elementStride, int width) {
  const int radius = width / 2;
  std::vector<float> line(static_cast<std::size_t>(lineLength));
  for (int lineIndex = 0; lineIndex < lineCount; ++lineIndex) {
    const auto at = [&](int position) -> float& {
      return values[static_cast<std::size_t>(lineIndex * lineStride + position * elementStride)];
    };
    for (int position = 0; position < lineLength; ++position) {
      // The line is copied first because results overwrite the values that later windows still
      // read.
      line[static_cast<std::size_t>(position)] = at(position);
    }
    float sum = 0;
    for (int position = 0; position <= radius && position < lineLength; ++position) {
      sum += line[static_cast<std::size_t>(position)];
    }
    for (int position = 0; position < lineLength; ++position) {
      // A running sum makes the cost independent of the width. Dividing by the full width even at
      // the ends counts outside pixels as zero: 0, 0, 3, 0 with width 3 becomes 0, 1, 1, 1.
      at(position) = sum / static_cast<float>(width);
      const int entering = position + radius + 1;
      const int leaving = position - radius;
      if (entering < lineLength) {
        sum += line[static_cast<std::size_t>(entering)];
      }
      if (leaving >= 0) {
        sum -= line[static_cast<std::size_t>(leaving)];
      }
    }
  }
}

}  // namespace

SoftShadow SoftShadow::make(const QPainterPath& shape, const QColor& color, qreal blurRadius,
                            qreal devicePixelRatio) {
  const double sigma = blurRadius / 2 * devicePixelRatio;
  // The blur radius is two sigmas, so this leaves three sigmas and one unit on every side; a
  // radius of 20 gives 31, enough for the 9 + 9 + 10 pixels the boxes reach at ratio 1.
  const qreal margin = std::ceil(blurRadius * 1.5) + 1;
  const QRectF area = shape.boundingRect().adjusted(-margin, -margin, margin, margin);
  const int width = static_cast<int>(std::ceil(area.width() * devicePixelRatio));
  const int height = static_cast<int>(std::ceil(area.height() * devicePixelRatio));

  QImage silhouette(width, height, QImage::Format_Alpha8);
  silhouette.fill(0);
  {
    QPainter painter(&silhouette);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(devicePixelRatio, devicePixelRatio);
    painter.translate(-area.topLeft());
    painter.fillPath(shape, Qt::black);
  }

  std::vector<float> alpha(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const uchar* row = silhouette.constScanLine(y);
    for (int x = 0; x < width; ++x) {
      alpha[static_cast<std::size_t>(y * width + x)] = row[x] / 255.0f;
    }
  }
  if (sigma > 0) {
    for (const int boxWidth : boxWidthsForGaussian(sigma)) {
      boxBlur(alpha, height, width, width, 1, boxWidth);
      boxBlur(alpha, width, height, 1, width, boxWidth);
    }
  }

  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  const float red = static_cast<float>(color.redF());
  const float green = static_cast<float>(color.greenF());
  const float blue = static_cast<float>(color.blueF());
  const float opacity = static_cast<float>(color.alphaF());
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      // Rounding in the running sums can leave values slightly outside 0 to 1, hence the clamp.
      const float a =
          std::clamp(alpha[static_cast<std::size_t>(y * width + x)], 0.0f, 1.0f) * opacity;
      const auto channel = [a](float value) {
        return static_cast<int>(std::lround(value * a * 255));
      };
      // The format needs colour already multiplied by alpha: full red at a = 0.5 is stored as red
      // 128, alpha 128.
      row[x] = qRgba(channel(red), channel(green), channel(blue),
                     static_cast<int>(std::lround(a * 255)));
    }
  }
  image.setDevicePixelRatio(devicePixelRatio);
  return SoftShadow{image, area.topLeft()};
}

}  // namespace TalvoInstaller
