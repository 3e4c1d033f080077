#include "TalvoInstaller/StatusLabel.hpp"

#include <QPainter>
#include <QTextOption>

#include "TalvoInstaller/InstallerAccessibility.hpp"

namespace TalvoInstaller {

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
  registerInstallerAccessibility();
  setTextFormat(Qt::PlainText);
}

void StatusLabel::setText(const QString& text) {
  const QString before = QLabel::text();
  QLabel::setText(text);
  announceTextChange(this, before, text);
}

void StatusLabel::setBaseWritingDirection(Qt::LayoutDirection direction) {
  baseWritingDirection_ = direction;
  setLayoutDirection(direction);
  update();
}

// QLabel picks the direction from the text's first strong character; draw the text ourselves
// with the direction we were given.
void StatusLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  QTextOption option(alignment());
  option.setTextDirection(baseWritingDirection_);
  option.setWrapMode(wordWrap() ? QTextOption::WordWrap : QTextOption::NoWrap);
  painter.drawText(QRectF(contentsRect()), text(), option);
}

}  // namespace TalvoInstaller
