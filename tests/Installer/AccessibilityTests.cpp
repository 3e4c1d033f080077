#include <gtest/gtest.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QPushButton>
#include <cmath>

#include "InstallerTestHost.hpp"
#include "TalvoInstaller/AccessibleNames.hpp"
#include "TalvoInstaller/PercentageLabel.hpp"
#include "TalvoInstaller/StatusLabel.hpp"

namespace InstallerTest {
namespace {

using InstallerCore::InstallerMessage;

struct Announcement {
  QObject* object;
  QAccessible::Event type;
  QString text;     // the object's accessible name when the event came
  QVariant value;   // for value changes
  QString removed;  // for text updates: the texts the event itself carries
  QString inserted;
};

std::vector<Announcement>& announcements() {
  static std::vector<Announcement> list;
  return list;
}

void recordAnnouncement(QAccessibleEvent* event) {
  Announcement announcement{event->object(), event->type(), {}, {}, {}, {}};
  if (QAccessibleInterface* accessible = event->accessibleInterface()) {
    announcement.text = accessible->text(QAccessible::Name);
  }
  if (event->type() == QAccessible::ValueChanged) {
    announcement.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
  }
  if (event->type() == QAccessible::TextUpdated) {
    const auto* update = static_cast<QAccessibleTextUpdateEvent*>(event);
    announcement.removed = update->textRemoved();
    announcement.inserted = update->textInserted();
  }
  announcements().push_back(announcement);
}

// Makes Qt deliver accessibility events to the recorder, as it does to a screen reader's bridge.
class AccessibilityRecorder {
 public:
  AccessibilityRecorder() {
    announcements().clear();
    QAccessible::installUpdateHandler(recordAnnouncement);
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(true);
  }
  ~AccessibilityRecorder() {
    QGuiApplicationPrivate::platformIntegration()->accessibility()->setActive(false);
    QAccessible::installUpdateHandler(nullptr);
  }

  static std::vector<Announcement> of(QObject* object, QAccessible::Event type) {
    std::vector<Announcement> found;
    for (const auto& announcement : announcements()) {
      if (announcement.object == object && announcement.type == type) {
        found.push_back(announcement);
      }
    }
    return found;
  }
};

TEST(Accessibility, OneAttemptAnnouncesEachStatusAndEachWholePercentOnce) {
  AccessibilityRecorder recorder;
  InstallerHost host;
  host.publish("2.0.0");
  // Small chunks and no throttle: many more progress reports than whole percents.
  TalvoTest::Fault smallChunks;
  smallChunks.chunkSize = 4096;
  host.server.setPersistentFault(imagePathForTests("2.0.0"), smallChunks);
  auto environment = host.environment();
  environment.progressInterval = std::chrono::milliseconds(0);
  host.delegate =
      std::make_unique<TalvoInstaller::AppDelegate>(host.config(), environment, host.strings);
  ASSERT_TRUE(host.runToEnd());
  TalvoInstaller::InstallerWindow* window = host.delegate->window();
  ASSERT_NE(window, nullptr);

  std::vector<QString> statuses;
  for (const auto& announcement :
       AccessibilityRecorder::of(window->label(), QAccessible::NameChanged)) {
    statuses.push_back(announcement.text);
  }
  std::vector<QString> expected;
  for (auto message :
       {InstallerMessage::checking, InstallerMessage::downloading, InstallerMessage::verifying,
        InstallerMessage::installing, InstallerMessage::installed, InstallerMessage::opening}) {
    expected.push_back(QString::fromStdString(host.text(message)));
  }
  EXPECT_EQ(statuses, expected);
  // Each change carries its own text and the one it replaces, so a reader that looks at the
  // line only later (it has long moved on from "Talvo is installed.") still hears every status.
  QString previous;
  std::vector<QString> inserted;
  for (const auto& announcement :
       AccessibilityRecorder::of(window->label(), QAccessible::TextUpdated)) {
    EXPECT_EQ(announcement.removed, previous);
    inserted.push_back(announcement.inserted);
    previous = announcement.inserted;
  }
  EXPECT_EQ(inserted, expected);

  // The percentage: one announcement per whole percent while downloading, ending at 100 %,
  // then its clearing for the install phase; each carries its text.
  const auto percentages =
      AccessibilityRecorder::of(window->percentage(), QAccessible::NameChanged);
  ASSERT_GE(percentages.size(), 3u);
  EXPECT_EQ(percentages.back().text, QString());
  EXPECT_EQ(percentages[percentages.size() - 2].text,
            QString::fromStdString(host.strings.percent(1.0)));
  std::set<QString> distinct;
  for (std::size_t i = 0; i + 1 < percentages.size(); ++i) {
    EXPECT_TRUE(distinct.insert(percentages[i].text).second) << percentages[i].text.toStdString();
  }
  const auto percentTexts =
      AccessibilityRecorder::of(window->percentage(), QAccessible::TextUpdated);
  ASSERT_EQ(percentTexts.size(), percentages.size());
  for (std::size_t i = 0; i < percentTexts.size(); ++i) {
    EXPECT_EQ(percentTexts[i].inserted, percentages[i].text);
  }

  // The bar offers no value to announce: the percentage speaks for it.
  EXPECT_TRUE(AccessibilityRecorder::of(window->bar(), QAccessible::ValueChanged).empty());
}

TEST(Accessibility, TheControlsCarryRolesAndNames) {
  InstallerHost host("11.0.0");
  host.publish("2.0.0");
  host.makeDelegate().applicationDidFinishLaunching();
  ASSERT_TRUE(runUntil([&] { return host.delegate->window() && !host.delegate->isActive(); }));
  TalvoInstaller::InstallerWindow* window = host.delegate->window();

  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(window->label());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->role(), QAccessible::StatusBar);
  EXPECT_EQ(status->text(QAccessible::Name),
            QString::fromStdString(host.text(InstallerMessage::unsupported_error)));

  window->percentage()->setText(QStringLiteral("42.5%"), 42);
  QAccessibleInterface* percentage = QAccessible::queryAccessibleInterface(window->percentage());
  ASSERT_NE(percentage, nullptr);
  EXPECT_EQ(percentage->role(), QAccessible::StaticText);
  EXPECT_EQ(percentage->text(QAccessible::Name), QStringLiteral("42.5%"));

  QAccessibleInterface* retry = QAccessible::queryAccessibleInterface(window->action());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->role(), QAccessible::Button);
  EXPECT_EQ(retry->text(QAccessible::Name),
            QString::fromStdString(host.text(InstallerMessage::retry)));
  EXPECT_TRUE(retry->actionInterface() != nullptr);
  // The error put the keyboard on Retry.
  EXPECT_EQ(window->focusWidget(), window->action());

  // The bar is named in the user's language and offers nothing to do.
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window->bar());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
  EXPECT_EQ(bar->text(QAccessible::Name), TalvoInstaller::downloadProgressName("en-US"));
  EXPECT_EQ(bar->actionInterface(), nullptr);
  EXPECT_EQ(bar->valueInterface(), nullptr);

  // The window is a frame named by its title, holding the four controls; the intro area and the
  // footer blend are decoration.
  QAccessibleInterface* frame = QAccessible::queryAccessibleInterface(window);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->role(), QAccessible::Window);
  EXPECT_EQ(frame->text(QAccessible::Name), "Talvo Installer");
  ASSERT_EQ(frame->childCount(), 4);
  const std::vector<QObject*> controls{window->label(), window->bar(), window->percentage(),
                                       window->action()};
  for (int index = 0; index < 4; ++index) {
    ASSERT_NE(frame->child(index), nullptr);
    EXPECT_EQ(frame->child(index)->object(), controls[static_cast<std::size_t>(index)]);
    EXPECT_EQ(frame->indexOfChild(frame->child(index)), index);
    EXPECT_EQ(frame->child(index)->parent()->object(), window);
  }
  EXPECT_EQ(frame->indexOfChild(QAccessible::queryAccessibleInterface(window->welcome())), -1);

  // The status line offers its text, read-only, to a reader that asks for it.
  QAccessibleTextInterface* text = status->textInterface();
  ASSERT_NE(text, nullptr);
  const QString shown = QString::fromStdString(host.text(InstallerMessage::unsupported_error));
  EXPECT_EQ(text->characterCount(), shown.size());
  EXPECT_EQ(text->text(0, text->characterCount()), shown);
  EXPECT_EQ(text->text(5, 2), QString());
  EXPECT_EQ(text->selectionCount(), 0);
}

// Statuses set one after the other, as fast as the flow sets them: each change is its own event
// carrying the text it replaces and the new one; a text set again is no change.
TEST(Accessibility, TheStatusLineAnnouncesEachChangeWithItsOwnText) {
  AccessibilityRecorder recorder;
  TalvoInstaller::StatusLabel label;
  struct Change {
    QString removed, inserted;
  };
  const std::vector<QString> texts{"Checking release…",  "Downloading Talvo…",
                                   "Downloading Talvo…", "Talvo is installed.",
                                   "Opening Talvo…",     ""};
  for (const QString& text : texts) {
    label.setText(text);
  }
  const std::vector<std::pair<QString, QString>> expected{
      {"", "Checking release…"},
      {"Checking release…", "Downloading Talvo…"},
      {"Downloading Talvo…", "Talvo is installed."},
      {"Talvo is installed.", "Opening Talvo…"},
      {"Opening Talvo…", ""}};
  std::vector<std::pair<QString, QString>> changes;
  for (const auto& announcement : AccessibilityRecorder::of(&label, QAccessible::TextUpdated)) {
    changes.emplace_back(announcement.removed, announcement.inserted);
  }
  EXPECT_EQ(changes, expected);
}

// The application's own names for assistive technologies cover every language of the catalog.
TEST(Accessibility, TheProgressBarIsNamedInEveryLanguageOfTheCatalog) {
  const auto catalog = InstallerCore::InstallerLocalization::readCatalog(
      std::filesystem::path(TALVO_SOURCE_DIR) / "Resources" / "installer-locales.json");
  ASSERT_GE(catalog.size(), 23u);
  std::set<QString> names;
  for (const auto& [language, texts] : catalog) {
    const QString name = TalvoInstaller::downloadProgressName(language);
    EXPECT_FALSE(name.isEmpty()) << language;
    EXPECT_TRUE(language == "en-US" || name != TalvoInstaller::downloadProgressName("en-US"))
        << language << " has no name of its own";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), catalog.size());
  EXPECT_EQ(TalvoInstaller::downloadProgressName("xx-XX"),
            TalvoInstaller::downloadProgressName("en-US"));
}

TEST(Accessibility, ThePercentageIsAnnouncedOncePerWholePercent) {
  AccessibilityRecorder recorder;
  TalvoInstaller::PercentageLabel label;
  struct Step {
    QString text;
    std::optional<int> whole;
    bool announced;
  };
  const std::vector<Step> steps{
      {"1.1%", 1, true},  {"1.5%", 1, false},       {"1.9%", 1, false},        {"2.0%", 2, true},
      {"2.0%", 2, false}, {"", std::nullopt, true}, {"", std::nullopt, false}, {"2.0%", 2, true}};
  std::size_t expectedCount = 0;
  for (const auto& step : steps) {
    label.setText(step.text, step.whole);
    expectedCount += step.announced ? 1 : 0;
    EXPECT_EQ(label.text(), step.text);
    EXPECT_EQ(AccessibilityRecorder::of(&label, QAccessible::NameChanged).size(), expectedCount)
        << step.text.toStdString();
    const auto updates = AccessibilityRecorder::of(&label, QAccessible::TextUpdated);
    ASSERT_EQ(updates.size(), expectedCount) << step.text.toStdString();
    if (step.announced) {
      EXPECT_EQ(updates.back().inserted, step.text);
    }
  }
}

}  // namespace
}  // namespace InstallerTest
