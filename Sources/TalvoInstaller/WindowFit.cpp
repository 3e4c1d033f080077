#include "TalvoInstaller/WindowFit.hpp"

#include <QtMath>
#include <algorithm>

namespace TalvoInstaller {

int scaledLength(int length, qreal scale) {
  return qRound(length * scale);
}

QRect scaledFrame(const QRect& design, qreal scale) {
  const int left = scaledLength(design.left(), scale);
  const int top = scaledLength(design.top(), scale);
  const int right = scaledLength(design.left() + design.width(), scale);
  const int bottom = scaledLength(design.top() + design.height(), scale);
  return QRect(left, top, right - left, bottom - top);
}

WindowFit WindowFit::into(const QSize& design, const QRect& available, const QMargins& frame) {
  const int roomWidth = available.width() - frame.left() - frame.right();
  const int roomHeight = available.height() - frame.top() - frame.bottom();
  qreal scale =
      std::min({qreal(1), qreal(roomWidth) / design.width(), qreal(roomHeight) / design.height()});
  // A screen too small for any sensible window still gets one pixel of it, never a negative size.
  scale = std::max(scale, qreal(1) / std::max(design.width(), design.height()));
  // Whole pixels, never more than the room: the size is rounded down.
  const QSize size(std::max(1, qFloor(design.width() * scale + 1e-9)),
                   std::max(1, qFloor(design.height() * scale + 1e-9)));
  const int outerWidth = size.width() + frame.left() + frame.right();
  const int outerHeight = size.height() + frame.top() + frame.bottom();
  const QPoint corner(available.left() + (available.width() - outerWidth) / 2 + frame.left(),
                      available.top() + (available.height() - outerHeight) / 2 + frame.top());
  return WindowFit{scale, QRect(corner, size)};
}

}  // namespace TalvoInstaller
