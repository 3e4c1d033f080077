#pragma once

#include <filesystem>
#include <memory>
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
  // Whether a window titled `title` exists on the display.
  bool hasWindow(const std::string& title) const;

 private:
  std::unique_ptr<InstallerRun> server_;
  std::string name_;
};

}  // namespace EndToEnd
