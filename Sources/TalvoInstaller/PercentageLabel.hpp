#pragma once

#include <QLabel>
#include <QString>
#include <optional>

namespace TalvoInstaller {

// The download percentage beside the progress bar. It shows every text it is given, but tells
// assistive technologies of a change (its name, and the text change with the texts) at most
// once per whole percent, so that a screen reader is not flooded while the tenths run by.
class PercentageLabel : public QLabel {
  Q_OBJECT

 public:
  explicit PercentageLabel(QWidget* parent = nullptr);

  QString text() const { return text_; }
  // Shows `text`. With `wholePercent`, the change is announced only when that number differs
  // from the one last announced; without it (an empty text, say), whenever the text differs from
  // the one last announced.
  void setText(const QString& text, std::optional<int> wholePercent = std::nullopt);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QString announcedText_;  // starts as the initial, empty text
  std::optional<int> announcedPercent_;

  void announce();
};

}  // namespace TalvoInstaller
