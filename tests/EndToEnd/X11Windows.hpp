#pragma once
// What the end-to-end suite's X11 tools share: the display's closer and the search for a window
// by its title.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace X11Windows {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

enum class Mapped { any, viewableOnly };

// The first window below `window` (itself included) whose name is `title`, and with
// Mapped::viewableOnly one that is viewable too; 0 when none.
inline Window findWindow(Display* display, Window window, const std::string& title,
                         Mapped mapped = Mapped::any) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool named = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (named && (mapped == Mapped::any || (XGetWindowAttributes(display, window, &attributes) &&
                                            attributes.map_state == IsViewable))) {
      return window;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) {
    return 0;
  }
  Window found = 0;
  for (unsigned int index = 0; index < count && !found; ++index) {
    found = findWindow(display, children[index], title, mapped);
  }
  if (children) {
    XFree(children);
  }
  return found;
}

}  // namespace X11Windows
