// TEMPORARY: the desktop part of the Windows layer (input, screen, clipboard,
// windows, tray) is not built yet. Every action raises Error; the tray is
// reported missing, so the program serves its page without one. This file
// goes when input.cpp, screen.cpp, clipboard.cpp, windows.cpp and tray.cpp
// arrive.
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

[[noreturn]] void not_built(const char* what) {
  throw Error(std::string(what) + ": not built yet on Windows");
}

}  // namespace

Point pointer_position() { not_built("pointer_position"); }
Point screen_size() { not_built("screen_size"); }
void move_to(int, int) { not_built("move_to"); }
void move_to(int, int, double) { not_built("move_to"); }
void button_down(Button) { not_built("button_down"); }
void button_up(Button) { not_built("button_up"); }
void wheel_notch(int) { not_built("wheel_notch"); }
void key_press(const std::string&) { not_built("key_press"); }
void key_down(const std::string&) { not_built("key_down"); }
void key_up(const std::string&) { not_built("key_up"); }
void key_combo(const std::vector<std::string>&) { not_built("key_combo"); }
void type_text(const std::string&) { not_built("type_text"); }
void set_fail_safe(bool) {}
bool fail_safe() { return true; }
void set_auto_pause(double) {}
double auto_pause() { return 0; }

Image capture_screen() { not_built("capture_screen"); }
Image capture_region(int, int, int, int) { not_built("capture_region"); }
double display_scale() { not_built("display_scale"); }

void clipboard_set(const std::string&) { not_built("clipboard_set"); }
std::optional<std::string> clipboard_get() { not_built("clipboard_get"); }

std::vector<WindowInfo> find_windows(const std::string&) { not_built("find_windows"); }
std::optional<FocusedWindow> focused_window() { not_built("focused_window"); }

bool tray_available() { return false; }
bool desktop_session() { return false; }
void tray_run(const TrayIcon&) { not_built("tray_run"); }
void tray_stop() {}
void tray_set_menu(const std::vector<TrayMenuItem>&) {}
void tray_notify(const std::string&, const std::string&) { not_built("tray_notify"); }

}  // namespace tarvelo::platform
