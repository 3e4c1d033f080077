#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "EndToEndHost.hpp"
#include "InstallerCore/Localization.hpp"
#include "TalvoInstaller/AccessibleNames.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;
using InstallerCore::InstallerMessage;

// What a screen reader receives over AT-SPI while the installer, a process on a virtual display
// of its own, installs Talvo: the listener (tests/EndToEnd/atspi-listener.py, pyatspi in a
// D-Bus session of its own, accessibility switched on as a screen reader switches it on) reads
// the window's tree and every event with the text it carries.
TEST(ScreenReader, HearsEveryStatusOfAnInstallationOverATSPI) {
  EndToEndHost host;
  host.publish("2.0.0");
  host.startServer();
  const fs::path received = host.directory / "atspi.jsonl";
  auto run = std::make_unique<InstallerRun>(
      "/usr/bin/dbus-run-session",
      // Talvo, which the installer opens on the listener's display, needs that display to start.
      std::vector<std::string>{"--", "/usr/bin/python3", TALVO_ATSPI_LISTENER, "--keep-display-for",
                               (suite().home / ".talvo-sample" / "launches.jsonl").string(),
                               received.string(), host.installer().string()},
      std::map<std::string, std::string>{}, host.directory / "logs", "screen-reader");
  ASSERT_EQ(run->waitForExit(std::chrono::minutes(2)), 0) << run->error();
  ASSERT_TRUE(fs::exists(received)) << run->error();

  std::vector<nlohmann::json> events;
  nlohmann::json tree;
  std::istringstream lines(TalvoTest::readFile(received));
  std::printf("what the listener received:\n");
  for (std::string line; std::getline(lines, line);) {
    std::printf("  %s\n", line.c_str());
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record.contains("tree")) {
      tree = record["tree"];
    } else {
      events.push_back(record);
    }
  }

  // The window: a frame with its title, holding the status bar, the progress bar (named, with
  // no actions), the percentage and Retry.
  ASSERT_TRUE(tree.is_object()) << run->error();
  EXPECT_EQ(tree["role"], "frame");
  EXPECT_EQ(tree["name"], "Talvo Installer");
  ASSERT_EQ(tree["children"].size(), 4u) << tree.dump();
  EXPECT_EQ(tree["children"][0]["role"], "status bar");
  EXPECT_EQ(tree["children"][1]["role"], "progress bar");
  EXPECT_EQ(tree["children"][1]["name"],
            TalvoInstaller::downloadProgressName("en-US").toStdString());
  EXPECT_EQ(tree["children"][1]["actions"], 0);
  EXPECT_EQ(tree["children"][2]["role"], "label");
  EXPECT_EQ(tree["children"][3]["role"], "push button");
  EXPECT_EQ(tree["children"][3]["name"], host.strings.text(InstallerMessage::retry));

  // Every status, each with its own text, in order: also the ones that the next one replaced
  // within milliseconds, before the listener could have read the status bar's name.
  std::vector<std::string> statuses;
  std::vector<std::string> percentages;
  for (const auto& event : events) {
    if (event["event"] != "object:text-changed:insert") {
      continue;
    }
    (event["role"] == "status bar" ? statuses : percentages).push_back(event["text"]);
  }
  std::vector<std::string> expected;
  for (auto message :
       {InstallerMessage::checking, InstallerMessage::downloading, InstallerMessage::verifying,
        InstallerMessage::installing, InstallerMessage::installed, InstallerMessage::opening}) {
    expected.push_back(host.strings.text(message));
  }
  // Qt's bridge sends events only once it has learnt from the registry who listens, which it
  // asks when the program starts: on a busy machine the first status can come before that. The
  // listener then hears that status only in the deletion that replaces it; everything after it
  // must still come each with its own text.
  const auto first = std::find_if(events.begin(), events.end(), [](const nlohmann::json& event) {
    return event["role"] == "status bar" && event.contains("text");
  });
  if (!statuses.empty() && statuses.front() != expected.front() && first != events.end() &&
      (*first)["event"] == "object:text-changed:delete" && (*first)["text"] == expected.front()) {
    std::printf("the first status came before the bridge sent events; heard in its deletion\n");
    expected.erase(expected.begin());
  }
  EXPECT_EQ(statuses, expected);
  ASSERT_FALSE(percentages.empty());
  EXPECT_EQ(percentages.back(), host.strings.percent(1.0));
  EXPECT_EQ(std::set<std::string>(percentages.begin(), percentages.end()).size(),
            percentages.size())
      << "each whole percent at most once";
  EXPECT_TRUE(eventually([&] { return host.launches() == std::vector<std::string>{"2.0.0"}; }));
}

}  // namespace
}  // namespace EndToEnd
