// The one contract between the program and the operating system.
//
// Everything above this header is portable C++; everything that knows which
// desktop it runs on lives in platform/<os>/. platform/fake implements the
// whole contract in memory for unit tests (see platform/fake/fake_platform.h).
//
// Every failure is a platform::Error carrying the operating system's message.
// The fail-safe raises platform::FailSafe, a subclass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelo::platform {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by every input action while the pointer rests in a screen corner.
class FailSafe : public Error {
 public:
  using Error::Error;
};

// ------------------------------------------------------------ desktop input

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

enum class Button { left, right, middle, primary /* the default button */ };

Point pointer_position();
Point screen_size();
// Moves at once.
void move_to(int x, int y);
// Moves in a straight line over `seconds` (0 moves at once). Blocks meanwhile.
void move_to(int x, int y, double seconds);
void button_down(Button b = Button::primary);
void button_up(Button b = Button::primary);
// One wheel notch: up (+1) or down (-1).
void wheel_notch(int direction);
// A key by ASCII character ("a", "A", "1", " ") or key name ("enter", "tab",
// "esc", "backspace", "ctrl", "alt", "shift", "win", "up", "down", "left",
// "right", "home", "end", "pageup", "pagedown", "delete", "space", "f1".."f12").
void key_press(const std::string& key);
void key_down(const std::string& key);
void key_up(const std::string& key);
// Keys down in the given order, then up in reverse order, with no pauses.
void key_combo(const std::vector<std::string>& keys);
// Types any Unicode text (UTF-8) as key events.
void type_text(const std::string& utf8);
// The fail-safe: while on, every input action raises FailSafe when the pointer
// rests in a screen corner.
void set_fail_safe(bool on);
bool fail_safe();
// The automatic pause after each input action, in seconds (the program sets 0).
void set_auto_pause(double seconds);
double auto_pause();

// ------------------------------------------------------------ screen

// 8-bit RGB, row-major, 3 bytes per pixel; pixel (x, y) is pointer (x, y).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

Image capture_screen();
Image capture_region(int left, int top, int width, int height);
// Windows: GetScaleFactorForDevice / 100; Linux: Xft.dpi / 96, else 1.0.
double display_scale();

// ------------------------------------------------------------ clipboard

// Empty text empties the clipboard.
void clipboard_set(const std::string& utf8);
// Nothing when the clipboard holds no text.
std::optional<std::string> clipboard_get();

// ------------------------------------------------------------ windows

struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
};

// Top-level windows whose title contains `title_part` (all when empty).
std::vector<WindowInfo> find_windows(const std::string& title_part);

// ------------------------------------------------------------ tray

struct TrayMenuItem {
  std::string text;
  bool is_default = false;
  std::function<void()> action;  // runs on the main thread
};

struct TrayIcon {
  std::string name;
  std::string tooltip;
  Image icon;                      // RGBA when `icon_rgba` is set
  std::vector<std::uint8_t> icon_rgba;
  std::string icon_path;           // an icon file to load instead, when it can be read
  std::vector<TrayMenuItem> menu;
};

// True when a desktop session is at hand for a tray icon.
bool tray_available();
// Shows the icon and runs the message loop on the calling (main) thread until
// tray_stop() is called. Raises Error when no tray can be shown.
void tray_run(const TrayIcon& icon);
// Removes the icon and makes tray_run return. Safe from any thread.
void tray_stop();

// ------------------------------------------------------------ server sockets

// Options of a server's listening socket, set before it is bound: the address
// may be taken again at once after a previous instance ended (SO_REUSEADDR),
// but is never shared by two listening programs at the same time.
void server_socket_options(std::intptr_t socket);
// Once the socket listens: the system's longest accept queue, so that a burst
// of connections waits to be accepted instead of being dropped.
void widen_accept_queue(std::intptr_t socket);

// ------------------------------------------------------------ system

// Opens a URL in the default browser; never goes through a shell.
void open_url(const std::string& url);
// The path of the running executable.
std::string executable_path();
// Starts a program detached, without waiting for it. `args` excludes argv[0].
void spawn_detached(const std::string& program, const std::vector<std::string>& args);
// Starts the program's own executable again with the arguments it was given.
void restart_self();
// Records argv of this run for restart_self().
void set_command_line(int argc, char** argv);
// Ends the process at once with `status`, without clean-up.
[[noreturn]] void exit_now(int status);
std::string host_name();
std::optional<std::string> env(const std::string& name);
void set_env(const std::string& name, const std::optional<std::string>& value);
// Per-user data protection: protect(bytes) can only be turned back by the same
// user on the same machine. unprotect raises Error when it cannot.
std::vector<std::uint8_t> protect(const std::vector<std::uint8_t>& clear);
std::vector<std::uint8_t> unprotect(const std::vector<std::uint8_t>& sealed);
// A text value of the current user's registry. Linux has none and raises Error.
std::string registry_read_user(const std::string& key_path, const std::string& value_name);

// A native library loaded by path.
class NativeLibrary {
 public:
  virtual ~NativeLibrary() = default;
  // The address of an exported symbol, or nullptr.
  virtual void* symbol(const std::string& name) = 0;
};
// Raises Error when the library cannot be loaded.
std::unique_ptr<NativeLibrary> load_library(const std::string& path);

}  // namespace tarvelo::platform
