#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>

namespace TalvoInstaller {

// A blurred silhouette of a shape, to paint beneath it as its drop shadow. Widgets draw their
// own shadows because a widget holds only one graphics effect.
struct SoftShadow {
  QImage image;    // device pixels, premultiplied; its device pixel ratio is set
  QPointF origin;  // where to draw the image, in the shape's coordinates, before any offset

  // The shadow of `shape` in `color` (its alpha scales the shadow), blurred like a Gaussian
  // whose standard deviation is half of `blurRadius`, rendered for `devicePixelRatio`.
  static SoftShadow make(const QPainterPath& shape, const QColor& color, qreal blurRadius,
                         qreal devicePixelRatio);
};

}  // namespace TalvoInstaller
