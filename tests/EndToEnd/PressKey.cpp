// Presses a key on a window as a person at the keyboard does: gives the window the input focus,
// then has the X server itself generate the key's press and release (the XTEST extension), so
// that the program receives them as from a keyboard. Usage: x11-press-key TITLE KEYSYM (on
// $DISPLAY; KEYSYM as X names it: Escape, Return, KP_Enter, q; a "Control+" prefix holds Ctrl).
// Exit status 0 once pressed, 2 when no window of that title exists, 1 on any other failure.
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "X11Windows.hpp"

namespace {

using X11Windows::DisplayCloser;

bool fakeKey(Display* display, KeySym symbol, bool press) {
  const KeyCode code = XKeysymToKeycode(display, symbol);
  return code != 0 && XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: x11-press-key TITLE KEYSYM\n", stderr);
    return 1;
  }
  std::string key = argv[2];
  const std::string control = "Control+";
  const bool withControl = key.rfind(control, 0) == 0;
  if (withControl) {
    key.erase(0, control.size());
  }
  const KeySym symbol = XStringToKeysym(key.c_str());
  if (symbol == NoSymbol) {
    std::fprintf(stderr, "x11-press-key: no key named %s\n", key.c_str());
    return 1;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("x11-press-key: cannot open the display\n", stderr);
    return 1;
  }
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) {
    std::fputs("x11-press-key: the display has no XTEST extension\n", stderr);
    return 1;
  }
  const Window window = X11Windows::findWindow(display.get(), DefaultRootWindow(display.get()),
                                               argv[1], X11Windows::Mapped::viewableOnly);
  if (!window) {
    return 2;
  }
  XRaiseWindow(display.get(), window);
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XSync(display.get(), False);
  bool pressed = true;
  if (withControl) {
    pressed = pressed && fakeKey(display.get(), XK_Control_L, true);
  }
  pressed =
      pressed && fakeKey(display.get(), symbol, true) && fakeKey(display.get(), symbol, false);
  if (withControl) {
    pressed = fakeKey(display.get(), XK_Control_L, false) && pressed;
  }
  XSync(display.get(), False);
  if (!pressed) {
    std::fprintf(stderr, "x11-press-key: the display has no key for %s\n", key.c_str());
    return 1;
  }
  return 0;
}
