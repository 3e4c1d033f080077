#include <gtest/gtest.h>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <QAccessible>
#include <QPushButton>
#include <cmath>

#include "InstallerTestHost.hpp"
#include "TalvoInstaller/PercentageLabel.hpp"

namespace InstallerTest {
namespace {

using InstallerCore::InstallerMessage;

struct Announcement {
  QObject* object;
  QAccessible::Event type;
  QString text;    // the object's accessible name when the event came
  QVariant value;  // for value changes
};

std::vector<Announcement>& announcements() {
  static std::vector<Announcement> list;
  return list;
}

void recordAnnouncement(QAccessibleEvent* event) {
  Announcement announcement{event->object(), event->type(), {}, {}};
  if (QAccessibleInterface* accessible = event->accessibleInterface()) {
    announcement.text = accessible->text(QAccessible::Name);
  }
  if (event->type() == QAccessible::ValueChanged) {
    announcement.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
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

  // The percentage: one announcement per whole percent while downloading, ending at 100 %,
  // then its clearing for the install phase.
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

  // The bar: indeterminate (no value) while checking, then whole percents rising to 100, then
  // indeterminate again for the install phase, and full while the application opens.
  const auto values = AccessibilityRecorder::of(window->bar(), QAccessible::ValueChanged);
  ASSERT_GE(values.size(), 4u);
  EXPECT_FALSE(values.front().value.isValid());
  double previous = -1;
  std::size_t index = 1;
  for (; index < values.size() && values[index].value.isValid(); ++index) {
    const double percent = std::floor(values[index].value.toDouble());
    EXPECT_GT(percent, previous);
    previous = percent;
  }
  EXPECT_EQ(previous, 100);
  ASSERT_LT(index, values.size());
  EXPECT_FALSE(values[index].value.isValid());
  EXPECT_EQ(values.back().value.toDouble(), 100);
  EXPECT_LE(values.size(), 101u + 3u);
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
  }
}

TEST(Accessibility, TheBarIsAnnouncedOncePerWholePercentAndOnEachChangeOfKind) {
  AccessibilityRecorder recorder;
  TalvoInstaller::DownloadProgressView bar;
  struct Step {
    std::optional<double> value;  // none: make the bar indeterminate
    bool announced;
  };
  const std::vector<Step> steps{
      {0.5, false},          {0.9, false}, {1.2, true},   {1.7, false}, {std::nullopt, true},
      {std::nullopt, false}, {1.8, true},  {99.99, true}, {100, true},  {150, false}};
  std::size_t expectedCount = 0;
  for (const auto& step : steps) {
    if (step.value) {
      bar.setIndeterminate(false);
      bar.setDoubleValue(*step.value);
    } else {
      bar.setIndeterminate(true);
    }
    expectedCount += step.announced ? 1 : 0;
    EXPECT_EQ(AccessibilityRecorder::of(&bar, QAccessible::ValueChanged).size(), expectedCount)
        << step.value.value_or(-1);
  }
}

}  // namespace
}  // namespace InstallerTest
