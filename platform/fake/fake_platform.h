// The in-memory desktop for unit tests.
//
// Linking tarvelo_platform_fake gives the whole platform contract without an
// operating-system desktop: a virtual pointer and screen, a recorded log of
// every input action, a clipboard, a window list, a tray that runs a scripted
// loop, and recorders for URLs, spawned processes and exits. The controls below
// let a test script what the "operating system" answers and read what the code
// under test asked of it.
//
// Semantics shared with the real layer (the rules of
// platform/common/desktop_rules.h, which both call):
// - the fail-safe (on by default): every input action (move_to, button_down/up,
//   wheel_notch, key_press/down/up, key_combo, type_text) raises
//   platform::FailSafe, and records nothing, while fail-safe is on and the
//   pointer rests in a corner (0,0), (w-1,0), (0,h-1), (w-1,h-1);
// - moves are clamped to the screen (the event keeps the requested target);
// - key names are the ones platform.h lists, in any case, plus "return",
//   "escape" and "control"; or one printable ASCII character, "\n", "\r",
//   "\t" or "\b"; anything else raises platform::Error;
// - find_windows matches titles with ASCII letters in any case;
// - type_text("") does nothing (no event, no fail-safe check);
// - wheel_notch takes +1 or -1, anything else raises platform::Error;
// - key_combo is recorded as key_down in order, then key_up in reverse;
// - clipboard_set("") empties the clipboard.
//
// Differences, on purpose:
// - nothing sleeps: a move over a duration records the duration and ends at
//   once; the automatic pause is stored but never waited;
// - exit_now throws fake::ExitCalled (not derived from std::exception, so a
//   `catch (const std::exception&)` in the code under test cannot swallow it);
// - protect/unprotect only mark and scramble the bytes (see set_user).
//
// Not faked: files, local time, the environment, the executable's path, the
// last socket error and the HTTP client are the real system's (the fake links
// the system part of the host's own layer).
//
// Every function here and in the contract is thread-safe (one mutex). The
// event hook and the tray loop run without the mutex held, so they may call
// any of them.
//
// Call fake::reset() in each test's SetUp for isolation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform::fake {

enum class EventKind {
  move_to,        // x, y (as requested), seconds
  button_down,    // button
  button_up,      // button
  wheel,          // direction (+1 up, -1 down)
  key_down,       // text = key
  key_up,         // text = key
  key_press,      // text = key
  type_text,      // text
  clipboard_set,  // text ("" empties)
};

struct Event {
  EventKind kind = EventKind::move_to;
  int x = 0;
  int y = 0;
  double seconds = 0;
  Button button = Button::primary;
  int direction = 0;
  std::string text;

  bool operator==(const Event&) const = default;
};

// One line per event, e.g. "move_to 10 20 0.5", "button_down left",
// "wheel -1", "key_down ctrl", "key_press a", "type_text hello",
// "clipboard_set abc". Handy for EXPECT_EQ on whole sequences.
std::string describe(const Event& e);
std::ostream& operator<<(std::ostream& os, const Event& e);
const char* button_name(Button b);  // "left", "right", "middle", "primary"

// Raised by exit_now() instead of ending the process.
struct ExitCalled {
  int status = 0;
};

struct Spawn {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Spawn&) const = default;
};

struct CaptureCall {
  bool region = false;  // false: capture_screen
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const CaptureCall&) const = default;
};

// Back to the defaults: screen 1920x1080 (black), pointer at the centre
// (960, 540), fail-safe on, automatic pause 0.1, scale 1.0, empty clipboard,
// no windows, tray available, no desktop session, host "fake-host", user
// "fake-user", the user's folders under the temporary folder (see
// set_user_dirs), every log and script emptied, no hook, and
// default_focused_window() (a browser over the whole screen) has the focus.
// The environment (real) is left alone.
void reset();

// ---- input
std::vector<Event> events();
std::vector<std::string> event_lines();  // describe() of each event
void clear_events();
// Called after every recorded event (input actions and clipboard_set), after
// the state changed. What it throws comes out of the action that caused it.
using EventHook = std::function<void(const Event&)>;
void set_event_hook(EventHook hook);
// Puts the pointer somewhere without recording an event (a user's hand).
void set_pointer(int x, int y);
std::vector<std::string> held_keys();   // keys down now, in pressing order
std::vector<Button> held_buttons();

// ---- screen
void set_screen_size(int width, int height);
// The screen's content; also sets the screen size to the image's.
void set_screen_image(const Image& img);
// Scripted results: each capture takes the next queued entry as the whole
// screen at that moment (a region is cut from it); when the queue is empty
// the screen image is used.
void push_capture(const Image& whole_screen);
void push_capture_error(const std::string& message);  // that capture raises Error
std::vector<CaptureCall> captures();
void set_display_scale(double scale);
// A solid image, for scripting screens.
Image solid_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// ---- clipboard
// Sets the clipboard as another program would: no event is recorded.
void set_clipboard(const std::optional<std::string>& text);
// Scripted copies: whenever "c" goes down (key_down, key_press or key_combo)
// while "ctrl" is held, the clipboard becomes the next text of this queue
// (nullopt empties it). With the queue empty the clipboard stays as it is.
void script_copies(const std::vector<std::optional<std::string>>& texts);
void push_copy(const std::optional<std::string>& text);

// ---- windows
void set_windows(const std::vector<WindowInfo>& windows);
// The window that focused_window() reports; nothing: no window has the focus.
// The screen size does not change it.
void set_focused_window(const std::optional<FocusedWindow>& window);
// A Chromium window showing a job page, 1920x1080 at (0, 0).
FocusedWindow default_focused_window();
// The windows that activate_window() can bring to the front (it then makes
// the one named the focused window); after reset() default_focused_window()
// alone. An id not among them: activate_window() answers false.
void set_top_windows(const std::vector<FocusedWindow>& windows);
// With `refused`, activate_window() finds the window but the focus stays
// where it is (as a system that keeps the foreground would).
void set_activation_refused(bool refused);
// The ids given to activate_window(), in order.
std::vector<std::uint64_t> activations();

// ---- tray
void set_tray_available(bool available);
// What desktop_session() answers (false after reset()).
void set_desktop_session(bool running);
// What tray_run does after recording the icon:
// - with a loop set, runs loop(icon) on the calling thread, then returns;
// - otherwise, with blocking on, waits until tray_stop() (a tray_stop() that
//   came first makes it return at once);
// - otherwise returns at once.
// tray_run raises Error when the tray is not available.
void set_tray_loop(std::function<void(const TrayIcon&)> loop);
void set_tray_blocking(bool blocking);
std::optional<TrayIcon> tray_icon();  // the icon last given to tray_run
bool tray_running();
int tray_stop_calls();
// Balloons shown through tray_notify, oldest first: {title, message}.
std::vector<std::pair<std::string, std::string>> tray_notifications();
// Runs the action of the last icon's default item / of the item with that
// text, on the calling thread. Raises Error when there is none.
void click_tray_default();
void click_tray_item(const std::string& text);

// ---- system
std::vector<std::string> opened_urls();
void set_open_url_error(const std::optional<std::string>& message);  // open_url raises it (no_browser)
// open_url records the address, then gives its verdict at once, on the
// calling thread: this failure (browser_failed), or nullptr when none is set.
void set_open_url_late_failure(const std::optional<std::string>& message);
std::vector<Spawn> spawned();    // spawn_detached calls
std::vector<Spawn> restarts();   // restart_self calls: executable_path() + recorded args
std::vector<std::string> command_line();  // as given to set_command_line
std::vector<int> exit_calls();
void set_host_name(const std::string& name);
// What usable_cores() answers (2 after reset).
void set_usable_cores(int n);
// How often release_free_memory() was called since reset.
int memory_releases();
// The folders that user_private_dir() and user_runtime_dir() give (created
// when missing). Empty (the default after reset()): folders of this process
// under the system's temporary folder.
void set_user_dirs(const std::filesystem::path& private_dir, const std::filesystem::path& runtime_dir);
// The account protect() seals for. unprotect() of data sealed for another
// account raises Error, as the real layer does.
void set_user(const std::string& name);
// protect() output starts with this marker.
inline constexpr const char* PROTECT_MARKER = "FAKEPROT1:";
// Registry values of the current user (names and keys are case-insensitive).
void set_registry_value(const std::string& key_path, const std::string& value_name,
                        const std::string& value);
// A library that load_library(path) finds, with its exported symbols.
void register_library(const std::string& path, const std::map<std::string, void*>& symbols);
std::vector<std::string> loaded_libraries();  // paths load_library succeeded on
// The autostart entry as set_autostart last wrote it (nothing: none, or
// removed); autostart_enabled() is true exactly while there is one.
std::optional<Spawn> autostart_entry();
void set_autostart_error(const std::optional<std::string>& message);  // set_autostart raises it

}  // namespace tarvelo::platform::fake
