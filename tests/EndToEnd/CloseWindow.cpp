// Closes a window the way a window manager does: sends its client WM_DELETE_WINDOW in a
// WM_PROTOCOLS client message. Usage: x11-close-window [--find] TITLE (on $DISPLAY). Exit status 0
// once sent (with --find: nothing is sent, the window exists), 2 when no window of that title
// exists, 1 when the display cannot be opened.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The first window below `window` (itself included) whose name is `title`; 0 when none.
Window findWindow(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool found = title == name;
    XFree(name);
    if (found) {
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
    found = findWindow(display, children[index], title);
  }
  if (children) {
    XFree(children);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool findOnly = argc == 3 && std::strcmp(argv[1], "--find") == 0;
  if (argc != 2 && !findOnly) {
    std::fputs("usage: x11-close-window [--find] TITLE\n", stderr);
    return 1;
  }
  const char* title = argv[argc - 1];
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x11-close-window: cannot open the display\n", stderr);
    return 1;
  }
  const Window window = findWindow(display.get(), DefaultRootWindow(display.get()), title);
  if (!window) {
    return 2;
  }
  if (findOnly) {
    return 0;
  }
  XEvent event;
  std::memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), window, False, NoEventMask, &event);
  XSync(display.get(), False);
  return 0;
}
