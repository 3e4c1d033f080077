#include "TalvoInstaller/PercentageLabel.hpp"

#include <QAccessible>
#include <QPainter>

#include "TalvoInstaller/InstallerAccessibility.hpp"

namespace TalvoInstaller {
PercentageLabel::PercentageLabel(QWidget* parent) : QLabel(parent) {
  registerInstallerAccessibility();
  setTextFormat(Qt::PlainText);
}

void PercentageLabel::setText(const QString& text, std::optional<int> wholePercent) {
  const bool changed = text != text_;
  text_ = text;
  if (changed) {
    update();
  }
  if (wholePercent) {
    if (announcedPercent_ != wholePercent) {
      announcedPercent_ = wholePercent;
      announce();
    }
    return;
  }
  announcedPercent_.reset();
  if (announcedText_ != text_) {
    announce();
  }
}

void PercentageLabel::announce() {
  const QString before = announcedText_;
  announcedText_ = text_;
  QAccessibleEvent event(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
  // The event carries the percentage as it was announced, however soon the next one follows.
  announceTextChange(this, before, text_);
}

// The text is drawn here rather than by QLabel, which would announce every change of it.
void PercentageLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(contentsRect(), static_cast<int>(alignment()), text_);
}

}  // namespace TalvoInstaller
