#include "VirtualDisplay.hpp"

#include <signal.h>

#include <stdexcept>

#include "support/Tools.hpp"

namespace EndToEnd {

VirtualDisplay::VirtualDisplay(const std::filesystem::path& logs) {
  // -displayfd: Xvfb picks a free display itself and writes its number once it accepts clients.
  server_ =
      std::make_unique<InstallerRun>(TALVO_XVFB,
                                     std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                              "1280x800x24", "-nolisten", "tcp"},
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

bool VirtualDisplay::hasWindow(const std::string& title) const {
  return TalvoTest::runTool(TALVO_CLOSE_WINDOW, {"--find", title}, {{"DISPLAY", name_}}).status ==
         0;
}

}  // namespace EndToEnd
