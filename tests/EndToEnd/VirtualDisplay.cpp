#include "VirtualDisplay.hpp"

#include <signal.h>

#include <stdexcept>

#include "support/Tools.hpp"

namespace EndToEnd {

VirtualDisplay::VirtualDisplay(const std::filesystem::path& logs) {
  // -displayfd: Xvfb picks a free display itself and writes its number once it accepts clients.
  server_ = std::make_unique<InstallerRun>(
      TALVO_XVFB,
      std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                               std::to_string(width) + "x" + std::to_string(height) + "x24",
                               "-nolisten", "tcp"},
      std::map<std::string, std::string>{}, logs, "xvfb");
  if (!eventually([&] { return server_->output().find('\n') != std::string::npos; },
                  std::chrono::seconds(30))) {
    throw std::runtime_error("Xvfb did not start: " + server_->error());
  }
  const std::string output = server_->output();
  // Appended, not ":" + a temporary: GCC 12 at -O2 warns of an overlap there (-Wrestrict).
  name_ = std::string(":").append(output, 0, output.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
  // A clean end removes the display's lock and socket.
  server_->signal(SIGTERM);
  server_->waitForExit(std::chrono::seconds(10));
}

bool VirtualDisplay::closeWindow(const std::string& title) const {
  return TalvoTest::runTool(TALVO_CLOSE_WINDOW, {title}, {{"DISPLAY", name_}}).status == 0;
}

bool VirtualDisplay::pressKey(const std::string& title, const std::string& key) const {
  return TalvoTest::runTool(TALVO_PRESS_KEY, {title, key}, {{"DISPLAY", name_}}).status == 0;
}

std::optional<VirtualDisplay::Place> VirtualDisplay::windowPlace(const std::string& title) const {
  const auto result = TalvoTest::runTool(TALVO_XWININFO, {"-name", title}, {{"DISPLAY", name_}});
  if (result.status != 0) {
    return std::nullopt;
  }
  // xwininfo's lines, for instance "  Absolute upper-left X:  250" and "  Width: 780".
  const auto field = [&](const std::string& label) -> std::optional<int> {
    const auto at = result.output.find(label);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    return std::stoi(result.output.substr(at + label.size()));
  };
  const auto x = field("Absolute upper-left X:");
  const auto y = field("Absolute upper-left Y:");
  const auto width = field("Width:");
  const auto height = field("Height:");
  if (!x || !y || !width || !height) {
    return std::nullopt;
  }
  return Place{*x, *y, *width, *height};
}

bool VirtualDisplay::hasWindow(const std::string& title) const {
  return TalvoTest::runTool(TALVO_CLOSE_WINDOW, {"--find", title}, {{"DISPLAY", name_}}).status ==
         0;
}

}  // namespace EndToEnd
