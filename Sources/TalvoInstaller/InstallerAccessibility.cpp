/*
 * Connects the installer's custom widgets to Qt's accessibility framework. Once registered, a
 * factory is asked by Qt for an object's interface and chooses one by the object's class, or
 * returns null to leave the object to Qt's other factories. The interfaces store no text or child
 * list of their own: they read the live widgets at each query. Text changes travel separately, as
 * events that carry the old and the new text.
 */
#include "TalvoInstaller/InstallerAccessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <array>
#include <functional>
#include <mutex>

#include "TalvoInstaller/InstallerWindow.hpp"
#include "TalvoInstaller/PercentageLabel.hpp"
#include "TalvoInstaller/StatusLabel.hpp"

namespace TalvoInstaller {
namespace {

// A text label that reads its shown text as its name and offers it, read-only, as its text, with
// the role it is given. The text interface is what carries a change's own text to a screen
// reader's bridge (AT-SPI sends text-changed events only for objects that have one).
class LabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  // Takes a function instead of a string, so each query reads what the label shows at that moment.
  // The function must stay callable for as long as this interface is in use.
  LabelAccessible(QWidget* label, QAccessible::Role role, std::function<QString()> text)
      : QAccessibleWidget(label, role), text_(std::move(text)) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) {
      // The result is a void pointer, so the cast to the text base has to happen here: that base
      // lies at another address than the object's first base, and the caller cannot correct it.
      return static_cast<QAccessibleTextInterface*>(this);
    }
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) {
      const QString name = widget()->accessibleName();
      // An accessible name set on the widget wins; the shown text is used only when there is none.
      return name.isEmpty() ? text_() : name;
    }
    return QAccessibleWidget::text(kind);
  }

  QString text(int startOffset, int endOffset) const override {
    const QString shown = text_();
    // Bounds any request to the text, with the end never before the start. For "Ready", offsets 2
    // and 99 become 2 and 5 and give "ady"; offsets 4 and 1 become 4 and 4 and give an empty
    // string.
    const qsizetype start = std::clamp<qsizetype>(startOffset, 0, shown.size());
    const qsizetype end = std::clamp<qsizetype>(endOffset, start, shown.size());
    return shown.mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(text_().size()); }
  // Read-only, no caret, no selection.
  void selection(int, int* startOffset, int* endOffset) const override {
    *startOffset = 0;
    *endOffset = 0;
  }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* startOffset, int* endOffset) const override {
    *startOffset = offset;
    *endOffset = offset;
    return {};
  }

 private:
  std::function<QString()> text_;
};

// The window as a frame, named by its title, holding the controls a person uses or reads.
class WindowAccessible : public QAccessibleWidget {
 public:
  explicit WindowAccessible(InstallerWindow* window)
      : QAccessibleWidget(window, QAccessible::Window) {}

  int childCount() const override { return static_cast<int>(controls().size()); }
  QAccessibleInterface* child(int index) const override {
    const auto all = controls();
    if (index < 0 || static_cast<std::size_t>(index) >= all.size()) {
      return nullptr;
    }
    return QAccessible::queryAccessibleInterface(all[static_cast<std::size_t>(index)]);
  }
  // Must agree with child(), so both use the order of controls(). A null interface or one for
  // another object gives -1.
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto all = controls();
    for (std::size_t index = 0; index < all.size(); ++index) {
      if (child && child->object() == all[index]) {
        return static_cast<int>(index);
      }
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (QWidget* control : controls()) {
      // The point is in screen coordinates and is mapped into each control's own before the test.
      // Visibility matters because the percentage and the button overlap: they span x 662 to 744
      // and 624 to 744 in the same strip, and only one is shown at a time.
      if (control->isVisible() && control->rect().contains(control->mapFromGlobal(QPoint(x, y)))) {
        return QAccessible::queryAccessibleInterface(control);
      }
    }
    return nullptr;
  }

 private:
  // The order here defines the child indices, from 0 for the status line to 3 for the button. The
  // cast holds because the constructor accepts nothing but an InstallerWindow.
  std::array<QWidget*, 4> controls() const {
    auto* window = static_cast<InstallerWindow*>(widget());
    return {window->label(), window->bar(), window->percentage(), window->action()};
  }
};

QAccessibleInterface* accessibleForInstaller(const QString&, QObject* object) {
  // Qt's accessibility cache takes ownership of the interfaces.
  if (auto* status = qobject_cast<StatusLabel*>(object)) {
    return new LabelAccessible(status, QAccessible::StatusBar, [status] { return status->text(); });
  }
  if (auto* percentage = qobject_cast<PercentageLabel*>(object)) {
    return new LabelAccessible(percentage, QAccessible::StaticText,
                               [percentage] { return percentage->text(); });
  }
  if (auto* window = qobject_cast<InstallerWindow*>(object)) {
    return new WindowAccessible(window);
  }
  return nullptr;
}

}  // namespace

void registerInstallerAccessibility() {
  static std::once_flag registered;
  // The window and its labels each register when they are made; the flag lets only the first call
  // install the factory.
  std::call_once(registered, [] { QAccessible::installFactory(accessibleForInstaller); });
}

void announceTextChange(QWidget* label, const QString& before, const QString& after) {
  // Setting the same text again is not announced, so a repeated status is not read out twice.
  if (before == after || !QAccessible::isActive()) {
    return;
  }
  // Reports the whole text as replaced from position 0: a change from "12%" to "13%" carries both
  // full strings, not just the differing digit.
  QAccessibleTextUpdateEvent event(label, 0, before, after);
  QAccessible::updateAccessibility(&event);
}

}  // namespace TalvoInstaller
