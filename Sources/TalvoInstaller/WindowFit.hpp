#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace TalvoInstaller {

// Where a window designed at `design` goes on a screen whose free area (without panels and
// docks) is `available`, given the window system's frame around it (`frame`; none yet: zero):
// at the design size, centred, where that fits; otherwise scaled down as a whole, so that
// every part keeps its proportions, until the window with its frame lies inside the area.
// Never larger than the design.
struct WindowFit {
  qreal scale = 1;  // 1 at the design size, below 1 when scaled down
  QRect geometry;   // the window's content area, in the screen's coordinates

  static WindowFit into(const QSize& design, const QRect& available, const QMargins& frame);
};

// A length of the design at `scale`, in whole pixels; rounding the edges of a frame rather than
// its width keeps frames that meet in the design meeting when scaled.
int scaledLength(int length, qreal scale);
QRect scaledFrame(const QRect& design, qreal scale);

}  // namespace TalvoInstaller
