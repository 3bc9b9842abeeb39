// The one contract between the program and the operating system.
//
// Everything above this header is portable C++; everything that knows which
// operating system it runs on lives in platform/<os>/. platform/fake
// implements the desktop part in memory for unit tests (see
// platform/fake/fake_platform.h).
//
// Every failure is a platform::Error carrying the operating system's message.
// The fail-safe raises platform::FailSafe, a subclass. Texts are UTF-8 in both
// directions; paths are std::filesystem::path, made from and turned into UTF-8
// with files::path_from_utf8 / files::path_to_utf8 (lib/files.h).
//
// What each OS layer provides comes in two parts, built as two libraries so
// that the in-memory desktop can stand on the real system:
//
// - The system part, never faked (platform/<os>/files.cpp, local_time.cpp,
//   environment.cpp, socket_error.cpp, png.cpp, http_client.cpp): read_file,
//   read_file_range, append_file, replace_file, remove_file, is_owner_only,
//   make_owner_only, text_line_break, local_time, local_to_epoch,
//   executable_path, arguments, env, set_env, user_data_dir,
//   clear_socket_error, last_socket_error, native_library_file,
//   native_library_folder, encode_png, and http::send of lib/http_client.h.
// - The desktop part: every other function below, which platform/fake
//   replaces.
//
// The rules that do not depend on the OS (key names, the corner fail-safe,
// what each key press of a typed text types, window title matching) are
// written once in platform/common/desktop_rules.h, and every layer calls
// them; platform/common also implements the file and local-time helpers of
// lib/files.h and lib/clock.h on this contract.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock.h"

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
// "right", "home", "end", "pageup", "pagedown", "delete", "space", "f1".."f12");
// platform/common/desktop_rules.h reads them.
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
// The bytes of a PNG file of an 8-bit RGB image (Linux: libpng; Windows: the
// WIC encoder). Raises Error for an image whose size and pixels disagree.
std::string encode_png(const Image& img);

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

// Top-level windows whose title contains `title_part`, ASCII letters in any
// case (all when empty).
std::vector<WindowInfo> find_windows(const std::string& title_part);

// The top-level window that has the keyboard focus: the one that key presses
// (Ctrl+A, Ctrl+C) reach and that the user last clicked into.
struct FocusedWindow {
  // The same number for as long as the window lives, another one for another
  // window (X11: the client window's id; Windows: the HWND).
  std::uint64_t id = 0;
  // Its title as the title bar shows it, UTF-8; "" when it has none. A
  // browser's title is that of its current tab followed by the browser's name.
  std::string title;
  // The program the window belongs to, in lower case: the class part of
  // WM_CLASS on X11 ("chromium", "google-chrome", "firefox"); on Windows the
  // file name of the process's executable without its folder ("chrome.exe",
  // "msedge.exe", "360se.exe"); "" when it cannot be told.
  std::string app;
  // Its rectangle on the screen in the pixels of the pointer and of
  // capture_screen(): the window's own area without the frame or shadow that
  // the window manager or the system draws around it (X11: the client
  // window's geometry translated to root coordinates; Windows: the DWM's
  // extended frame bounds, else GetWindowRect). It may reach past the edges of
  // the screen.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window with the keyboard focus, asked anew at every call (X11:
// _NET_ACTIVE_WINDOW of the root window, else XGetInputFocus, taken up to its
// top-level client window; Windows: GetForegroundWindow, taken to its root
// with GetAncestor(GA_ROOT)). Nothing when no window has the focus (the
// desktop or the task bar has it, the focus is between two windows) or when
// the window with the focus is minimised or not shown. Raises Error only when
// the desktop cannot be asked at all (no display).
std::optional<FocusedWindow> focused_window();

// Brings the top-level window `id` (a FocusedWindow's id) to the front with
// the keyboard focus, as a click on it would; a minimised one is restored
// first. It returns at once and does not wait: the system makes the change a
// moment later, or refuses it (Windows keeps a program that the user is not
// using from taking the foreground away from the one they are using), so a
// caller that needs the window in front waits until focused_window() names
// it. False when there is no such window any more; raises Error only when the
// desktop cannot be asked at all (no display).
// X11: the _NET_ACTIVE_WINDOW request that a task bar sends, to the window
// manager that offers it; without one, XMapRaised and XSetInputFocus.
// Windows: SetForegroundWindow within the foreground rules (see
// platform/windows/windows.cpp).
bool activate_window(std::uint64_t id);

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
// True when the user's graphical session is running, so that a tray which is
// not there yet may still appear (Linux: DISPLAY or WAYLAND_DISPLAY is set).
bool desktop_session();
// Shows the icon and runs the message loop on the calling (main) thread until
// tray_stop() is called. Raises Error when no tray can be shown.
void tray_run(const TrayIcon& icon);
// Removes the icon and makes tray_run return. Safe from any thread.
void tray_stop();
// Replaces the menu of the icon that tray_run shows, its default item
// included. Safe from any thread; nothing happens while no icon is shown.
void tray_set_menu(const std::vector<TrayMenuItem>& menu);
// Replaces the tooltip of the icon that tray_run shows. Safe from any thread;
// nothing happens while no icon is shown.
void tray_set_tooltip(const std::string& tooltip);
// Shows a message balloon (a desktop notification) from the tray icon. Safe
// from any thread. Raises Error when no icon is shown.
void tray_notify(const std::string& title, const std::string& message);

// ------------------------------------------------------------ server sockets

// Options of a server's listening socket, set before it is bound: the address
// may be taken again at once after a previous instance ended (SO_REUSEADDR),
// but is never shared by two listening programs at the same time.
void server_socket_options(std::intptr_t socket);
// Once the socket listens: the system's longest accept queue, so that a burst
// of connections waits to be accepted instead of being dropped.
void widen_accept_queue(std::intptr_t socket);
// The calling thread's last socket error as text (errno on Linux,
// WSAGetLastError on Windows), nothing when there is none. clear_socket_error()
// forgets it: call it before the operation whose failure is to be explained.
void clear_socket_error();
std::optional<std::string> last_socket_error();

// ------------------------------------------------------------ served connections

// A connection that a server accepted. Nothing here waits unless it says so:
// a read or a write that would have to wait gives CONNECTION_WOULD_WAIT, and
// connection_wait() is the one place that waits.
inline constexpr long CONNECTION_WOULD_WAIT = -2;
// Waits until the connection can be read (or has ended, or failed) or, with
// `for_writing`, written; false when `seconds` passed first.
bool connection_wait(std::intptr_t socket, bool for_writing, double seconds);
// Reads what has arrived, up to `size` bytes: their number, 0 when the peer
// ended the connection, CONNECTION_WOULD_WAIT, or -1 when it failed.
long connection_read(std::intptr_t socket, char* buf, std::size_t size);
// Writes what the connection takes at once, up to `size` bytes (never raising
// a signal): their number, CONNECTION_WOULD_WAIT, or -1 when it failed.
long connection_write(std::intptr_t socket, const char* buf, std::size_t size);
// The address and port of the connection's peer (`peer`) or of its own end;
// empty and 0 when unknown.
void connection_address(std::intptr_t socket, bool peer, std::string& ip, int& port);
// Whether the peer has ended the connection (or it failed), asked without
// waiting and without taking anything it sent: false while it is open, also
// when bytes wait to be read.
bool connection_peer_ended(std::intptr_t socket);
// Ends the connection in both directions and closes the socket.
void connection_close(std::intptr_t socket);

// Watches many connections at once for the next thing their peers send. A
// connection is reported once (its data, its end or its failure), under the
// key it was armed with, after each arm(); until armed again it is not
// watched. Several threads may wait at once: each report goes to one of them.
class ConnectionPoller {
 public:
  virtual ~ConnectionPoller() = default;
  // Watches the connection (again), to be reported under `key`.
  virtual void arm(std::intptr_t socket, std::uint64_t key) = 0;
  // Stops watching it (before it is closed).
  virtual void forget(std::intptr_t socket) = 0;
  // Waits up to `seconds` (for ever when negative) for one report: its key,
  // or nothing on time-out or after wake().
  virtual std::optional<std::uint64_t> wait(double seconds) = 0;
  // Makes one waiting thread (or the next to wait) return at once.
  virtual void wake() = 0;
};
// Raises Error when the system cannot make one.
std::unique_ptr<ConnectionPoller> make_connection_poller();

// ------------------------------------------------------------ files

// The whole file as bytes. Failures raise Error "cannot open|read <path>: <why>".
std::string read_file(const std::filesystem::path& p);
// Up to `size` bytes of the file from byte `offset` on; fewer at its end,
// none past it. Failures raise Error as read_file does.
std::string read_file_range(const std::filesystem::path& p, std::uint64_t offset, std::size_t size);
// Appends `bytes` to the end of the file, creating it when missing, in one
// write that other appenders cannot split. With `owner_only` the file is
// created readable and writable by the current user only, and an existing
// file is narrowed to that (Linux: mode 0600). Raises Error when it cannot.
void append_file(const std::filesystem::path& p, std::string_view bytes, bool owner_only);
// Replaces the file's content atomically: a temporary file in the same folder,
// written whole and flushed to the disk, then renamed over `p`, so a reader
// sees the old content or the new, never a part; the rename is made durable
// too. With `owner_only` the file is only ever readable and writable by the
// current user, from its creation on (Linux: mode 0600; Windows: the profile
// folder's private ACL, or one of the user alone). Without it the file gets
// the system's defaults for new files (Linux: 0666 less the umask).
void replace_file(const std::filesystem::path& p, std::string_view bytes, bool owner_only);
// replace_file for `rel` (plain names with "/" between them) under the
// folder `root`, never through a symbolic link: each folder below `root` is
// opened without following links (Windows: reparse points), missing ones are
// created, and one that is a link or no folder raises LinkRefused before
// anything is written. `root` itself may be reached through links.
class LinkRefused : public Error {
 public:
  LinkRefused(const std::string& msg, std::string folder) : Error(msg), folder_(std::move(folder)) {}
  // The folder that was refused, relative to the root ("core").
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};
void replace_file_beneath(const std::filesystem::path& root, std::string_view rel, std::string_view bytes,
                          bool owner_only);
// Creates `p` with `bytes` (written and flushed as replace_file does) only
// when no file of that name exists; false when one did. Two processes that
// race both end up seeing the one file.
bool create_file(const std::filesystem::path& p, std::string_view bytes, bool owner_only);
// Removes a file; a missing one is no error, anything else that cannot be
// removed (a folder) raises Error.
void remove_file(const std::filesystem::path& p);
// True when no other user can read or change the file (Linux: no group or
// other permission bits; Windows: the ACL grants nobody but the user, the
// system account and the administrators). Raises Error when the file cannot
// be examined.
bool is_owner_only(const std::filesystem::path& p);
// Makes an existing file readable and writable by the current user only
// (Linux: mode 0600; Windows: a protected ACL of the user alone), for files
// that another library creates. Raises Error when it cannot.
void make_owner_only(const std::filesystem::path& p);
// The line break of text files on this system: "\n" (Windows: "\r\n").
std::string_view text_line_break();

// ------------------------------------------------------------ local time

// The local date and time of an epoch value, in the user's time zone (TZ when
// set, else the system's; Windows reads TZ only when it holds a POSIX rule
// such as "CST-8", and takes the system's zone for a zone name).
clock::LocalTime local_time(double epoch);
// The epoch of a local date and time; out-of-range fields roll over, and the
// zone decides summer time (mktime semantics).
double local_to_epoch(int year, int month, int day, int hour, int minute, double second);

// Accepted connections of a server, by their socket.
// Waits until the connection can be read (`for_writing`: written), at most
// `seconds`; false on time-out or when it failed.
bool connection_wait(std::intptr_t socket, bool for_writing, double seconds);
// One read or write; the byte count, 0 at the end of the stream, -1 on failure
// (a write never raises a signal for a connection the peer closed).
long connection_read(std::intptr_t socket, char* buf, std::size_t size);
long connection_write(std::intptr_t socket, const char* buf, std::size_t size);
// The address and port of the peer (`peer`) or of our own end.
void connection_address(std::intptr_t socket, bool peer, std::string& ip, int& port);
// Shuts the connection down both ways and closes the socket.
void connection_close(std::intptr_t socket);

// ------------------------------------------------------------ memory

// Keeps the allocator from holding on to memory across many threads (each
// request runs on a thread of its own): few arenas for all of them (glibc
// would give each thread one, up to eight per core). Called once at start;
// release_free_memory() hands back what a burst freed.
void limit_allocator_arenas();

// ------------------------------------------------------------ system

// Why no browser took an address that open_url was given.
class BrowserNotOpened : public Error {
 public:
  enum class Why {
    no_opener,       // the system's way of opening addresses is missing (Linux: no xdg-open)
    no_browser,      // nothing is registered for web addresses, or no browser it tried would start
    browser_failed,  // the browser (or the opener) was started and reported a failure
  };
  BrowserNotOpened(Why why, const std::string& msg) : Error(msg), why_(why) {}
  Why why() const { return why_; }

 private:
  Why why_;
};
// How long open_url keeps watching the browser it started for a failure.
inline constexpr double OPEN_URL_WATCH_SECONDS = 10;
// What became of an opening: the failure, or nullptr when the browser took
// the address.
using OpenVerdict = std::function<void(const BrowserNotOpened* failure)>;
// Opens a URL in the default browser; never goes through a shell. Raises
// Error for an address it refuses, BrowserNotOpened when the browser cannot
// be started at all. What the browser does with it shows later: `verdict`
// is called once, on a thread of its own, with the failure when one shows
// within OPEN_URL_WATCH_SECONDS -- Linux: xdg-open ends with a status other
// than 0 (3: no method to open the address, also what it says when every
// browser it tried refused to start; 4: the browser it started failed);
// Windows: the browser's process ends with a status other than 0 -- and
// with nullptr as soon as the opener ended with 0 (a browser that handed
// the address to one already running) or once the watch is over with the
// browser still running.
void open_url(const std::string& url, OpenVerdict verdict = {});
// Starts a program detached, without waiting for it. `args` excludes argv[0].
void spawn_detached(const std::string& program, const std::vector<std::string>& args);
// Starts the program's own executable again with the arguments it was given.
void restart_self();
// Records argv of this run for restart_self().
void set_command_line(int argc, char** argv);
// Ends the process at once with `status`, without clean-up.
[[noreturn]] void exit_now(int status);
std::string host_name();
// The path of the running executable (UTF-8); raises Error when unknown.
std::string executable_path();
// The program's arguments (argv[0] first) as UTF-8, for main's argc/argv
// (Windows: read again from the wide command line, since argv is in the ANSI
// code page, which cannot hold every character of a Chinese folder name).
std::vector<std::string> arguments(int argc, char** argv);
// An environment variable as UTF-8 (Windows: read from the wide environment),
// nothing when unset.
std::optional<std::string> env(const std::string& name);
// Sets (or, given nothing, removes) an environment variable of this process
// and of the programs it starts; a change of TZ applies to local_time() at
// once. Raises Error for an empty name or one holding '='.
void set_env(const std::string& name, const std::optional<std::string>& value);
// The user's own folder for the program's data when it is installed (the
// settings, the resume vault, the counter, the log, the job history): Linux
// $XDG_DATA_HOME/tarvelo (an absolute XDG_DATA_HOME only), else
// ~/.local/share/tarvelo; Windows %LOCALAPPDATA%\Tarvelo. Created, readable
// by the user only, with its missing parents when missing. Raises Error when
// it cannot be had.
std::filesystem::path user_data_dir();
// The user's own folder for the program's private files, outside APP_DIR:
// Linux $XDG_CONFIG_HOME/tarvelo (an absolute XDG_CONFIG_HOME only), else
// ~/.config/tarvelo; Windows %APPDATA%\Tarvelo. The master key and the
// bridge token live there. Created (owner only) with its missing parents when
// missing. Raises Error when it cannot be had.
std::filesystem::path user_private_dir();
// The user's folder for short-lived private files, such as the page's
// launcher: Linux $XDG_RUNTIME_DIR/tarvelo when XDG_RUNTIME_DIR is the user's
// own folder that only they may enter, else user_private_dir(); Windows
// %LOCALAPPDATA%\Tarvelo. Created (owner only) when missing. Raises Error
// when it cannot be had.
std::filesystem::path user_runtime_dir();
// Per-user data protection: protect(bytes) can only be turned back by the same
// user on the same machine. unprotect raises Error when it cannot.
std::vector<std::uint8_t> protect(const std::vector<std::uint8_t>& clear);
std::vector<std::uint8_t> unprotect(const std::vector<std::uint8_t>& sealed);
// Starting with the user's desktop session. The entry starts `program` with
// `args` when the user logs in: Linux the autostart entry
// $XDG_CONFIG_HOME/autostart/tarvelo.desktop (~/.config/autostart when
// XDG_CONFIG_HOME is unset or not absolute); Windows the value "Tarvelo" of
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run, holding
// the quoted program and its arguments.
// Whether the entry is there and not switched off in the desktop's own
// settings (Linux: Hidden=true or X-GNOME-Autostart-enabled=false).
bool autostart_enabled();
// Writes the entry (replacing one that is there) or, with `enabled` false,
// removes it; removing an entry that is not there is no error. Raises Error
// when it cannot, or when `program` or an argument cannot be written into
// the entry (a line break).
void set_autostart(bool enabled, const std::string& program, const std::vector<std::string>& args);
// A text value of the current user's registry. Linux has none and raises Error.
std::string registry_read_user(const std::string& key_path, const std::string& value_name);

// The number of processor cores this process may run on (its CPU affinity
// mask, which `taskset` or a container may narrow), at least 1.
int usable_cores();
// Hands memory that the process has freed but the allocator still holds back
// to the operating system (glibc keeps freed heap pages until trimmed). Costs
// a few milliseconds; nothing where the allocator gives memory back by itself.
void release_free_memory();

// A native library loaded by path.
class NativeLibrary {
 public:
  virtual ~NativeLibrary() = default;
  // The address of an exported symbol, or nullptr.
  virtual void* symbol(const std::string& name) = 0;
};
// Raises Error when the library cannot be loaded.
std::unique_ptr<NativeLibrary> load_library(const std::string& path);
// How this system names native libraries: a library's file ("lib<name>.so";
// Windows "<name>.dll"), and the folder of this system's build in a package
// that ships several ("linux-x64"; Windows "windows-x64").
std::string native_library_file(const std::string& name);
std::string native_library_folder();

}  // namespace tarvelo::platform
