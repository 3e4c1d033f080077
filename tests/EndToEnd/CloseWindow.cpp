// Closes a window the way a window manager does: sends its client WM_DELETE_WINDOW in a
// WM_PROTOCOLS client message. Usage: x11-close-window [--find] TITLE (on $DISPLAY). Exit status 0
// once sent (with --find: nothing is sent, the window exists), 2 when no window of that title
// exists, 1 when the display cannot be opened.
#include <X11/Xatom.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "X11Windows.hpp"

int main(int argc, char** argv) {
  const bool findOnly = argc == 3 && std::strcmp(argv[1], "--find") == 0;
  if (argc != 2 && !findOnly) {
    std::fputs("usage: x11-close-window [--find] TITLE\n", stderr);
    return 1;
  }
  const char* title = argv[argc - 1];
  const std::unique_ptr<Display, X11Windows::DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x11-close-window: cannot open the display\n", stderr);
    return 1;
  }
  const Window window =
      X11Windows::findWindow(display.get(), DefaultRootWindow(display.get()), title);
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
