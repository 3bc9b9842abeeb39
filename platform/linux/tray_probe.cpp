// X11 checks for the tray that need no Qt application (kept apart from
// tray.cpp, whose Qt headers do not mix with Xlib's macros).
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

namespace tarvelo::platform::detail {

namespace {
// A connection to the display of DISPLAY, or nullptr.
Display* open_display() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return nullptr;
  XInitThreads();
  return XOpenDisplay(nullptr);
}
}  // namespace

// True when the X display of DISPLAY accepts a connection.
bool x11_display_reachable() {
  Display* dpy = open_display();
  if (!dpy) return false;
  XCloseDisplay(dpy);
  return true;
}

// True when a system tray (XEmbed) owns the tray selection of the default screen.
bool x11_tray_present() {
  Display* dpy = open_display();
  if (!dpy) return false;
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
  Atom sel = XInternAtom(dpy, name.c_str(), False);
  bool present = XGetSelectionOwner(dpy, sel) != None;
  XCloseDisplay(dpy);
  return present;
}

}  // namespace tarvelo::platform::detail
