#include "TalvoInstaller/InstallerAccessibility.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <functional>
#include <mutex>

#include "TalvoInstaller/PercentageLabel.hpp"
#include "TalvoInstaller/StatusLabel.hpp"

namespace TalvoInstaller {
namespace {

// A text label that reads its shown text as its name, with the role it is given.
class LabelAccessible : public QAccessibleWidget {
 public:
  LabelAccessible(QWidget* label, QAccessible::Role role, std::function<QString()> text)
      : QAccessibleWidget(label, role), text_(std::move(text)) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) {
      const QString name = widget()->accessibleName();
      return name.isEmpty() ? text_() : name;
    }
    return QAccessibleWidget::text(kind);
  }

 private:
  std::function<QString()> text_;
};

QAccessibleInterface* accessibleForInstallerLabels(const QString&, QObject* object) {
  // Qt's accessibility cache takes ownership of the interfaces.
  if (auto* status = qobject_cast<StatusLabel*>(object)) {
    return new LabelAccessible(status, QAccessible::StatusBar, [status] { return status->text(); });
  }
  if (auto* percentage = qobject_cast<PercentageLabel*>(object)) {
    return new LabelAccessible(percentage, QAccessible::StaticText,
                               [percentage] { return percentage->text(); });
  }
  return nullptr;
}

}  // namespace

void registerInstallerAccessibility() {
  static std::once_flag registered;
  std::call_once(registered, [] { QAccessible::installFactory(accessibleForInstallerLabels); });
}

}  // namespace TalvoInstaller
