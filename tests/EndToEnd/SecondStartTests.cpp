// Second starts of the built installer as processes on a virtual display, as a double-click
// twice over makes them: they reach the running installer and end without a window; one that
// cannot reach it shows a box that goes when the running one ends, or when it is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "EndToEndHost.hpp"
#include "TalvoInstaller/InstanceLock.hpp"
#include "VirtualDisplay.hpp"
#include "support/TestNames.hpp"

namespace EndToEnd {
namespace {

constexpr auto endsWithin = std::chrono::seconds(20);
constexpr const char* title = "Talvo Installer";

std::map<std::string, std::string> onDisplay(const VirtualDisplay& display) {
  return {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display.name()}};
}

TEST(SecondStart, FiveQuickStartsWhileTheFirstDownloadsLeaveOneInstallationAndNothingBehind) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer("    location /desktop/mac/ { limit_rate 256k; }");
  VirtualDisplay display(host.directory / "logs");
  auto first = host.startInstaller("first", {}, onDisplay(display));
  ASSERT_TRUE(lastEventBecomes(host, "payload_started")) << first->error();

  std::vector<std::unique_ptr<InstallerRun>> seconds;
  for (int start = 1; start <= 5; ++start) {
    seconds.push_back(std::make_unique<InstallerRun>(host.installer(), std::vector<std::string>{},
                                                     onDisplay(display), host.directory / "logs",
                                                     "again-" + std::to_string(start)));
  }
  for (auto& second : seconds) {
    const auto status = second->waitForExit(endsWithin);
    ASSERT_TRUE(status.has_value()) << "a second start still runs\n" << second->error();
    EXPECT_EQ(*status, 0) << second->error();
    EXPECT_NE(second->error().find("Installer already running"), std::string::npos)
        << second->error();
    EXPECT_EQ(second->error().find("Installer startup failed"), std::string::npos)
        << second->error();
  }
  // None of them disturbed the first, which is still downloading.
  EXPECT_EQ(host.events(),
            (std::vector<std::string>{"installer_opened", "manifest_resolved", "payload_started"}));

  const auto status = first->waitForExit(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value()) << first->error();
  EXPECT_EQ(*status, 0) << first->error();
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  const auto events = host.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "installer_opened"), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "app_opened");
  EXPECT_TRUE(eventually([&] { return host.launches() == std::vector<std::string>{"2.0.0"}; }));
  EXPECT_FALSE(display.hasWindow(title));
  EXPECT_FALSE(std::filesystem::exists(host.cache() / "installer.socket"));
}

// How the box of a second start that cannot reach the running installer goes.
struct BoxEnd {
  const char* what;
  std::function<void(const VirtualDisplay& display, std::optional<Platform::FileDescriptor>& lock)>
      end;
};

void PrintTo(const BoxEnd& row, std::ostream* out) {
  *out << row.what;
}

class TheBoxOfAnUnreachableFirst : public testing::TestWithParam<BoxEnd> {};

// The lock is held by a process that does not answer (the test itself, as an installer that
// hangs would): the second start shows the generic message until either way ends it.
TEST_P(TheBoxOfAnUnreachableFirst, GoesWithTheProcess) {
  EndToEndHost host;
  std::filesystem::create_directories(host.cache());
  std::optional<Platform::FileDescriptor> lock =
      TalvoInstaller::InstanceLock::acquire(host.cache());
  VirtualDisplay display(host.directory / "logs");
  auto second = host.startInstaller("second", {}, onDisplay(display));
  ASSERT_TRUE(eventually([&] { return display.hasWindow(title); })) << second->error();
  EXPECT_FALSE(second->waitForExit(std::chrono::milliseconds(100)).has_value());

  GetParam().end(display, lock);
  const auto status = second->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << "the box's installer still runs\n" << second->error();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(second->error().find("Another Talvo installer is already running"), std::string::npos)
      << second->error();
  EXPECT_FALSE(display.hasWindow(title));
  EXPECT_TRUE(host.events().empty());
}

INSTANTIATE_TEST_SUITE_P(SecondStart, TheBoxOfAnUnreachableFirst,
                         testing::Values(BoxEnd{"the first installer ends",
                                                [](const VirtualDisplay&,
                                                   std::optional<Platform::FileDescriptor>& lock) {
                                                  lock.reset();
                                                }},
                                         BoxEnd{"the window manager closes it",
                                                [](const VirtualDisplay& display,
                                                   std::optional<Platform::FileDescriptor>&) {
                                                  ASSERT_TRUE(display.closeWindow(title));
                                                }}),
                         [](const auto& info) { return TalvoTest::testName(info.param.what); });

}  // namespace
}  // namespace EndToEnd
