#pragma once

#include <QLabel>

namespace TalvoInstaller {

// A plain-text label whose base writing direction is set rather than guessed from its text, so
// that a right-to-left sentence that starts with a Latin name still reads right to left.
class StatusLabel : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLabel(QWidget* parent = nullptr);

  // Shows `text` and tells assistive technologies of the change with the old and the new text
  // in the event itself, so that statuses that follow each other within milliseconds are each
  // heard.
  void setText(const QString& text);

  Qt::LayoutDirection baseWritingDirection() const { return baseWritingDirection_; }
  void setBaseWritingDirection(Qt::LayoutDirection direction);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::LayoutDirection baseWritingDirection_ = Qt::LeftToRight;
};

}  // namespace TalvoInstaller
