#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "InstallerRun.hpp"

namespace EndToEnd {

// A virtual X display (Xvfb) of this test, on the first free display number; it ends with this
// object. Throws std::runtime_error when Xvfb does not come up.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::filesystem::path& logs);
  ~VirtualDisplay();

  // The value of DISPLAY for programs that draw on it (":N").
  const std::string& name() const { return name_; }
  // Closes the top-level window titled `title` as a window manager does (WM_DELETE_WINDOW);
  // false while no such window exists.
  bool closeWindow(const std::string& title) const;
  // Presses `key` (an X key name: Escape, KP_Enter, "Control+q") on the top-level window titled
  // `title` as from the keyboard, the window given the input focus first; false while no such
  // window is on screen.
  bool pressKey(const std::string& title, const std::string& key) const;

  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where the window titled `title` lies on the screen, in its pixels; none while it does not
  // exist.
  std::optional<Place> windowPlace(const std::string& title) const;
  // The screen's size in pixels.
  static constexpr int width = 1280;
  static constexpr int height = 800;
  // Whether a window titled `title` exists on the display.
  bool hasWindow(const std::string& title) const;

 private:
  std::unique_ptr<InstallerRun> server_;
  std::string name_;
};

}  // namespace EndToEnd
