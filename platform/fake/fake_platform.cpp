// The in-memory implementation of the platform contract (see fake_platform.h).
#include "platform/fake/fake_platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <sstream>

#include "lib/text.h"
#include "platform/common/desktop_rules.h"

namespace tarvelo::platform {

namespace {

// One scripted answer to a capture: an image means success, and without one the capture raises
// Error with the text in `error`.
struct CaptureScript {
  std::optional<Image> image;
  std::string error;
};

// Everything the fake knows, held in one value so that a reset can replace it as a whole. The
// member initialisers are the state a test starts from. Read and written under g_mu.
struct State {
  // input
  Point screen{1920, 1080};
  // Kept within the screen, 0 to width - 1 and 0 to height - 1, by every function here that moves
  // it or resizes the screen.
  Point pointer{960, 540};
  bool fail_safe = true;
  // Stored and handed back; the input functions here do not wait for it.
  double auto_pause = 0.1;
  std::vector<fake::Event> events;
  fake::EventHook hook;
  // In the order pressed and in the caller's spelling. A key that goes down twice is listed twice.
  std::vector<std::string> held_keys;
  std::vector<Button> held_buttons;
  // screen
  std::optional<Image> screen_image;
  // Used from the front, one entry per capture, before screen_image is considered.
  std::deque<CaptureScript> capture_queue;
  std::vector<fake::CaptureCall> captures;
  double scale = 1.0;
  // clipboard
  std::optional<std::string> clipboard;
  // What successive Ctrl+C presses put on the clipboard; an entry without a value leaves the
  // clipboard empty.
  std::deque<std::optional<std::string>> copies;
  // windows
  std::vector<WindowInfo> windows;
  std::optional<FocusedWindow> focused = fake::default_focused_window();
  // The windows activate_window can find. This list is separate from `windows`, which find_windows
  // searches, so a test that needs both sets both.
  std::vector<FocusedWindow> top_windows{fake::default_focused_window()};
  bool activation_refused = false;
  std::vector<std::uint64_t> activations;
  // tray
  bool tray_available = true;
  bool desktop_session = false;
  std::function<void(const TrayIcon&)> tray_loop;
  bool tray_blocking = false;
  // Kept after the tray loop ends, so a test can still inspect the icon and click its items;
  // tray_running tells whether the loop is active.
  std::optional<TrayIcon> tray_icon;
  bool tray_running = false;
  // Set by tray_stop and cleared when a tray_run ends. A stop that comes before the loop is
  // therefore remembered, and a blocking run then returns at once.
  bool tray_stop_pending = false;
  int tray_stop_calls = 0;
  std::vector<std::pair<std::string, std::string>> notifications;
  // system
  std::vector<std::string> urls;
  // When set, open_url raises at once and the address is not recorded.
  std::optional<std::string> open_url_error;
  // When set, open_url records the address and reports the failure through its verdict callback
  // instead of raising.
  std::optional<std::string> open_url_late_failure;
  std::vector<fake::Spawn> spawned;
  std::vector<fake::Spawn> restarts;
  // Includes the program's own name as entry 0, as in argv.
  std::vector<std::string> command_line;
  std::vector<int> exits;
  std::string host = "fake-host";
  int cores = 2;
  int memory_releases = 0;
  std::string user = "fake-user";
  std::filesystem::path private_dir;  // empty: a folder of this process under the system's temporary folder
  std::filesystem::path runtime_dir;
  // Key path and value name, both in ASCII lower case, to the value. Every access must lower its
  // names first or it will miss the entry.
  std::map<std::pair<std::string, std::string>, std::string> registry;
  std::map<std::string, std::map<std::string, void*>> libraries;
  std::vector<std::string> loaded;
  // No value means that autostart is off.
  std::optional<fake::Spawn> autostart;
  std::optional<std::string> autostart_error;
};

// Guards State. It is not recursive, so code that holds it must not call a function that locks it
// again; helpers that take a State& or a Lock& expect it to be held already.
std::mutex g_mu;
// Wakes a tray_run that is blocking on g_mu until tray_stop_pending is set.
std::condition_variable g_tray_cv;

// Built on first use. The reference stays valid for the life of the program, but what it refers to
// may be touched only under g_mu.
State& state() {
  static State s;
  return s;
}

using Lock = std::unique_lock<std::mutex>;

using text::lower;

// The keys the real layers know (platform/common/desktop_rules.h).
void check_key(const std::string& key) { rules::key_or_throw(key); }

// Raises FailSafe when the fail-safe is on and the pointer is in a corner.
void fail_safe_check(const State& s) { rules::fail_safe_check(s.fail_safe, s.pointer, s.screen); }

// Goes through parse_key, so "control" and any letter case count as ctrl too.
bool is_ctrl(const std::string& key) {
  const auto k = rules::parse_key(key);
  return k && k->named && k->name == rules::NamedKey::ctrl;
}

int clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Applies a key going down to the state (held keys, scripted copies).
void key_went_down(State& s, const std::string& key) {
  const std::string k = lower(key);
  // Looks at the keys held before this one is added, so ctrl must already be down: the combo ctrl,
  // c triggers a copy, while c, ctrl does not.
  const bool ctrl = std::any_of(s.held_keys.begin(), s.held_keys.end(), is_ctrl);
  // With no scripted copy left, Ctrl+C leaves the clipboard as it was.
  if (k == "c" && ctrl && !s.copies.empty()) {
    s.clipboard = s.copies.front();
    // An empty text and no text are the same state here: a clipboard without a value.
    if (s.clipboard && s.clipboard->empty()) s.clipboard.reset();
    s.copies.pop_front();
  }
}

// The copy check runs first, then the key joins the held ones. key_press uses key_went_down alone,
// because its key does not stay down.
void key_held(State& s, const std::string& key) {
  key_went_down(s, key);
  s.held_keys.push_back(key);
}

// Removes one entry, the oldest that matches without regard to ASCII case, so a key pressed twice
// needs two releases. Releasing a key that is not held changes nothing.
void key_released(State& s, const std::string& key) {
  auto it = std::find_if(s.held_keys.begin(), s.held_keys.end(),
                         [&](const std::string& h) { return lower(h) == lower(key); });
  if (it != s.held_keys.end()) s.held_keys.erase(it);
}

// Records `e` and calls the hook (outside the lock). `lk` is released.
void emit(Lock& lk, fake::Event e) {
  State& s = state();
  s.events.push_back(e);
  // Copied under the lock, so a hook replaced meanwhile by another thread does not affect this
  // call.
  fake::EventHook hook = s.hook;
  // The hook may itself call the platform, to set the clipboard or move the pointer for instance,
  // which would deadlock if g_mu were still held. What it throws reaches the caller of the input
  // function, with the event already recorded.
  lk.unlock();
  if (hook) hook(e);
}

// Records the whole batch before the first hook call. A hook that sees the first key_down of a
// combo thus finds all of the combo's events in the log and its keys already released.
void emit_all(Lock& lk, const std::vector<fake::Event>& es) {
  State& s = state();
  for (const auto& e : es) s.events.push_back(e);
  fake::EventHook hook = s.hook;
  lk.unlock();
  if (hook)
    for (const auto& e : es) hook(e);
}

fake::Event ev(fake::EventKind k) {
  fake::Event e;
  e.kind = k;
  return e;
}

fake::Event key_ev(fake::EventKind k, const std::string& key) {
  fake::Event e = ev(k);
  e.text = key;
  return e;
}

Image black(int w, int h) {
  Image img;
  img.width = w;
  img.height = h;
  // Three bytes per pixel, row after row from the top. The cast comes first so that the product is
  // computed in std::size_t and not in int: 1920 x 1080 gives 6220800 bytes.
  img.rgb.assign(static_cast<std::size_t>(w) * h * 3, 0);
  return img;
}

// The whole screen for one capture (takes a scripted entry when there is one).
Image take_screen(State& s) {
  if (!s.capture_queue.empty()) {
    CaptureScript c = std::move(s.capture_queue.front());
    // Removed before the error is raised, so a scripted failure is used up by one capture and the
    // next one goes on with the following entry.
    s.capture_queue.pop_front();
    if (!c.image) throw Error(c.error);
    return std::move(*c.image);
  }
  if (s.screen_image) return *s.screen_image;
  return black(s.screen.x, s.screen.y);
}

}  // namespace

// ================================================================ contract

Point pointer_position() {
  Lock lk(g_mu);
  return state().pointer;
}

Point screen_size() {
  Lock lk(g_mu);
  return state().screen;
}

void move_to(int x, int y) { move_to(x, y, 0.0); }

void move_to(int x, int y, double seconds) {
  Lock lk(g_mu);
  State& s = state();
  // Checked against the position before the move. Moving into a corner therefore succeeds, and the
  // next input action is the one that raises FailSafe.
  fail_safe_check(s);
  // The pointer is clamped while the event below keeps the requested values: on a 1920x1080
  // screen, move_to(5000, 10) leaves the pointer at (1919, 10) but logs 5000 10. The move takes no
  // time; `seconds` is only recorded.
  s.pointer = {clamp(x, 0, s.screen.x - 1), clamp(y, 0, s.screen.y - 1)};
  fake::Event e = ev(fake::EventKind::move_to);
  e.x = x;
  e.y = y;
  e.seconds = seconds > 0 ? seconds : 0;
  emit(lk, e);
}

void button_down(Button b) {
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  s.held_buttons.push_back(b);
  fake::Event e = ev(fake::EventKind::button_down);
  e.button = b;
  emit(lk, e);
}

void button_up(Button b) {
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  auto it = std::find(s.held_buttons.begin(), s.held_buttons.end(), b);
  if (it != s.held_buttons.end()) s.held_buttons.erase(it);
  fake::Event e = ev(fake::EventKind::button_up);
  e.button = b;
  emit(lk, e);
}

void wheel_notch(int direction) {
  // Refused before the fail-safe is looked at, so a wrong direction raises the same error wherever
  // the pointer rests.
  if (direction != 1 && direction != -1)
    throw Error("wheel direction must be +1 or -1, not " + std::to_string(direction));
  Lock lk(g_mu);
  fail_safe_check(state());
  fake::Event e = ev(fake::EventKind::wheel);
  e.direction = direction;
  emit(lk, e);
}

void key_press(const std::string& key) {
  check_key(key);
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  // Pressing "c" this way while ctrl is held by an earlier key_down takes the next scripted copy.
  key_went_down(s, key);
  emit(lk, key_ev(fake::EventKind::key_press, key));
}

void key_down(const std::string& key) {
  check_key(key);
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  key_held(s, key);
  emit(lk, key_ev(fake::EventKind::key_down, key));
}

void key_up(const std::string& key) {
  check_key(key);
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  key_released(s, key);
  emit(lk, key_ev(fake::EventKind::key_up, key));
}

void key_combo(const std::vector<std::string>& keys) {
  // Every key is checked before the first goes down, so an unknown name anywhere in the list
  // leaves no key held and no event recorded.
  for (const auto& k : keys) check_key(k);
  Lock lk(g_mu);
  State& s = state();
  fail_safe_check(s);
  std::vector<fake::Event> es;
  for (const auto& k : keys) {
    key_held(s, k);
    es.push_back(key_ev(fake::EventKind::key_down, k));
  }
  // Released in reverse order: ctrl, c gives the events ctrl down, c down, c up, ctrl up.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    key_released(s, *it);
    es.push_back(key_ev(fake::EventKind::key_up, *it));
  }
  emit_all(lk, es);
}

void type_text(const std::string& utf8) {
  // Returns before the fail-safe check, so an empty text does not raise even with the pointer in a
  // corner.
  if (utf8.empty()) return;  // nothing to type is no input action
  Lock lk(g_mu);
  fail_safe_check(state());
  // One event for the whole text, not one per character; held keys and scripted copies are not
  // involved.
  fake::Event e = ev(fake::EventKind::type_text);
  e.text = utf8;
  emit(lk, e);
}

void set_fail_safe(bool on) {
  Lock lk(g_mu);
  state().fail_safe = on;
}

bool fail_safe() {
  Lock lk(g_mu);
  return state().fail_safe;
}

void set_auto_pause(double seconds) {
  Lock lk(g_mu);
  state().auto_pause = seconds;
}

double auto_pause() {
  Lock lk(g_mu);
  return state().auto_pause;
}

Image capture_screen() {
  Lock lk(g_mu);
  State& s = state();
  s.captures.push_back({false, 0, 0, 0, 0});
  return take_screen(s);
}

Image capture_region(int left, int top, int width, int height) {
  Lock lk(g_mu);
  State& s = state();
  // Recorded before the checks, so a refused region shows up in captures() too.
  s.captures.push_back({true, left, top, width, height});
  if (width <= 0 || height <= 0)
    throw Error("capture region must have a positive size, not " + std::to_string(width) + "x" +
                std::to_string(height));
  // A region without a positive size is refused before this point and uses no scripted capture;
  // one that lies outside the image is refused after it and has used one.
  Image whole = take_screen(s);
  // Measured against the image just taken rather than the configured screen size, because a
  // scripted capture may have other dimensions and the copy below reads from that image.
  if (left < 0 || top < 0 || left + width > whole.width || top + height > whole.height)
    throw Error("capture region (" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                std::to_string(width) + "x" + std::to_string(height) +
                ") is not inside the screen " + std::to_string(whole.width) + "x" +
                std::to_string(whole.height));
  Image out = black(width, height);
  for (int row = 0; row < height; ++row) {
    // First byte of this row in the source. With a 1920 pixel wide image, left 10 and top 2, row 0
    // starts at (2 * 1920 + 10) * 3 = 11550.
    const auto* src = whole.rgb.data() + (static_cast<std::size_t>(top + row) * whole.width + left) * 3;
    std::copy(src, src + static_cast<std::size_t>(width) * 3,
              out.rgb.begin() + static_cast<std::ptrdiff_t>(row) * width * 3);
  }
  return out;
}

double display_scale() {
  Lock lk(g_mu);
  return state().scale;
}

void clipboard_set(const std::string& utf8) {
  Lock lk(g_mu);
  State& s = state();
  // Setting an empty text clears the clipboard, so clipboard_get then gives no value. The event is
  // recorded either way.
  if (utf8.empty())
    s.clipboard.reset();
  else
    s.clipboard = utf8;
  fake::Event e = ev(fake::EventKind::clipboard_set);
  e.text = utf8;
  emit(lk, e);
}

std::optional<std::string> clipboard_get() {
  Lock lk(g_mu);
  return state().clipboard;
}

std::vector<WindowInfo> find_windows(const std::string& title_part) {
  Lock lk(g_mu);
  std::vector<WindowInfo> out;
  for (const auto& w : state().windows)
    if (rules::title_matches(w.title, title_part)) out.push_back(w);
  return out;
}

std::optional<FocusedWindow> focused_window() {
  Lock lk(g_mu);
  return state().focused;
}

// Gives true when the id is among top_windows, even if the focus was refused; a caller learns
// whether the focus really moved from focused_window. The request is recorded even for an unknown
// id.
bool activate_window(std::uint64_t id) {
  Lock lk(g_mu);
  State& s = state();
  s.activations.push_back(id);
  for (const FocusedWindow& w : s.top_windows)
    if (w.id == id) {
      if (!s.activation_refused) s.focused = w;
      return true;
    }
  return false;
}

bool tray_available() {
  Lock lk(g_mu);
  return state().tray_available;
}

bool desktop_session() {
  Lock lk(g_mu);
  return state().desktop_session;
}

// Runs in one of three ways: the scripted loop if one is set, else a wait for tray_stop when
// blocking is on, else an immediate return.
void tray_run(const TrayIcon& icon) {
  Lock lk(g_mu);
  State& s = state();
  if (!s.tray_available) throw Error("no system tray is available");
  if (s.tray_running) throw Error("the tray loop is already running");
  s.tray_icon = icon;
  s.tray_running = true;
  auto loop = s.tray_loop;
  // Resets the flags on every way out, including an exception from the scripted loop. Its
  // destructor locks g_mu and runs before that of `lk`, so `lk` must already be unlocked when the
  // function leaves.
  struct Done {
    ~Done() {
      Lock l(g_mu);
      state().tray_running = false;
      state().tray_stop_pending = false;
    }
  } done;
  if (loop) {
    // The scripted loop runs without the lock, since it will usually call tray functions that take
    // it.
    lk.unlock();
    loop(icon);
    return;
  }
  if (s.tray_blocking) g_tray_cv.wait(lk, [&] { return state().tray_stop_pending; });
  // Needed before `done` is destroyed, whose destructor would otherwise wait for a lock this
  // thread holds.
  lk.unlock();
}

void tray_stop() {
  Lock lk(g_mu);
  State& s = state();
  ++s.tray_stop_calls;
  s.tray_stop_pending = true;
  g_tray_cv.notify_all();
}

void tray_set_menu(const std::vector<TrayMenuItem>& menu) {
  Lock lk(g_mu);
  State& s = state();
  // Ignored unless the loop is running, so the icon kept from an earlier run stays as it was last
  // shown.
  if (s.tray_running && s.tray_icon) s.tray_icon->menu = menu;
}

void tray_set_tooltip(const std::string& tooltip) {
  Lock lk(g_mu);
  State& s = state();
  if (s.tray_running && s.tray_icon) s.tray_icon->tooltip = tooltip;
}

void tray_notify(const std::string& title, const std::string& message) {
  Lock lk(g_mu);
  State& s = state();
  if (!s.tray_running) throw Error("no tray icon is shown");
  s.notifications.emplace_back(title, message);
}

bool autostart_enabled() {
  Lock lk(g_mu);
  return state().autostart.has_value();
}

void set_autostart(bool enabled, const std::string& program, const std::vector<std::string>& args) {
  Lock lk(g_mu);
  State& s = state();
  // Raised before the entry is touched, so a scripted failure leaves the earlier autostart setting
  // in place.
  if (s.autostart_error) throw Error(*s.autostart_error);
  if (enabled)
    s.autostart = fake::Spawn{program, args};
  else
    s.autostart.reset();
}

// Ends in one of three ways: an exception when no browser can be found, a verdict of nullptr for
// success, or a verdict with the late failure. The verdict is called on this thread, before the
// function returns.
void open_url(const std::string& url, OpenVerdict verdict) {
  std::optional<std::string> late;
  {
    Lock lk(g_mu);
    State& s = state();
    if (s.open_url_error) throw BrowserNotOpened(BrowserNotOpened::Why::no_browser, *s.open_url_error);
    s.urls.push_back(url);
    // Copied out so that the verdict can run after the lock is released and may call the platform
    // again.
    late = s.open_url_late_failure;
  }
  if (!verdict) return;
  if (!late) return verdict(nullptr);
  // A local object: the pointer passed to the verdict is valid only during that call.
  const BrowserNotOpened failure(BrowserNotOpened::Why::browser_failed, *late);
  verdict(&failure);
}

void spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  Lock lk(g_mu);
  state().spawned.push_back({program, args});
}

void restart_self() {
  Lock lk(g_mu);
  State& s = state();
  std::vector<std::string> args;
  // Entry 0 is the program itself and is left out. The size check covers a command line that was
  // never set, where begin() + 1 would be past the end.
  if (s.command_line.size() > 1) args.assign(s.command_line.begin() + 1, s.command_line.end());
  s.restarts.push_back({executable_path(), args});
}

void set_command_line(int argc, char** argv) {
  Lock lk(g_mu);
  State& s = state();
  s.command_line.clear();
  // A null entry is stored as an empty string, since a std::string cannot be built from a null
  // pointer.
  for (int i = 0; i < argc; ++i) s.command_line.emplace_back(argv[i] ? argv[i] : "");
}

void exit_now(int status) {
  {
    Lock lk(g_mu);
    state().exits.push_back(status);
  }
  // Stands in for the end of the process, so a test can catch it and go on; the status was
  // recorded just before.
  throw fake::ExitCalled{status};
}

std::string host_name() {
  Lock lk(g_mu);
  return state().host;
}

int usable_cores() {
  Lock lk(g_mu);
  return state().cores;
}

void release_free_memory() {
  Lock lk(g_mu);
  ++state().memory_releases;
}

namespace {
// A folder of this process under the system's temporary folder, or the one a
// test set.
std::filesystem::path made_dir(const std::filesystem::path& set, const char* name) {
  namespace fs = std::filesystem;
  // Chosen once per process, so the private and the runtime folder share one parent and repeated
  // calls give the same paths, while two test processes running together get different ones.
  static const std::string run = [] {
    std::random_device rd;
    return "tarvelo-fake-" + std::to_string(rd()) + std::to_string(rd());
  }();
  // A folder set by a test is used as it is, without `name` appended.
  fs::path dir = set.empty() ? fs::temp_directory_path() / run / name : set;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("cannot create a folder for the user's files: " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}
}  // namespace

std::filesystem::path user_private_dir() {
  Lock lk(g_mu);
  return made_dir(state().private_dir, "private");
}

std::filesystem::path user_runtime_dir() {
  Lock lk(g_mu);
  return made_dir(state().runtime_dir, "runtime");
}

// Sealed form: marker, user name, ':' then every byte XOR 0xA5.
std::vector<std::uint8_t> protect(const std::vector<std::uint8_t>& clear) {
  Lock lk(g_mu);
  const std::string head = std::string(fake::PROTECT_MARKER) + state().user + ":";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  // XOR with the same value undoes itself, which is what unprotect relies on: 0x41 becomes 0xE4
  // and 0xE4 becomes 0x41 again.
  for (auto b : clear) out.push_back(static_cast<std::uint8_t>(b ^ 0xA5));
  return out;
}

std::vector<std::uint8_t> unprotect(const std::vector<std::uint8_t>& sealed) {
  Lock lk(g_mu);
  const std::string head = std::string(fake::PROTECT_MARKER) + state().user + ":";
  const std::string marker = fake::PROTECT_MARKER;
  // The marker is compared alone first, to tell data that was never sealed from data sealed under
  // another name, which the next check reports with its own message.
  if (sealed.size() < marker.size() || !std::equal(marker.begin(), marker.end(), sealed.begin()))
    throw Error("the data is invalid");
  // The ':' in the head ends the name, so data sealed for "alice" is not accepted for the user
  // "al".
  if (sealed.size() < head.size() || !std::equal(head.begin(), head.end(), sealed.begin()))
    throw Error("the data was protected for another user");
  std::vector<std::uint8_t> out;
  // The size is at least that of the head here, so the subtraction cannot wrap. Sealed empty data
  // is the head alone and gives an empty result.
  out.reserve(sealed.size() - head.size());
  for (auto it = sealed.begin() + static_cast<std::ptrdiff_t>(head.size()); it != sealed.end(); ++it)
    out.push_back(static_cast<std::uint8_t>(*it ^ 0xA5));
  return out;
}

std::string registry_read_user(const std::string& key_path, const std::string& value_name) {
  Lock lk(g_mu);
  const auto& reg = state().registry;
  // Names match without regard to ASCII case, while the error below shows them as the caller wrote
  // them.
  auto it = reg.find({lower(key_path), lower(value_name)});
  if (it == reg.end())
    throw Error("registry value HKEY_CURRENT_USER\\" + key_path + "\\" + value_name +
                " not found: The system cannot find the file specified.");
  return it->second;
}

namespace {
class FakeLibrary : public NativeLibrary {
 public:
  // Takes its own copy of the table, so a library already loaded keeps working after a reset or a
  // new registration. The addresses themselves still belong to the test.
  explicit FakeLibrary(std::map<std::string, void*> symbols) : symbols_(std::move(symbols)) {}
  void* symbol(const std::string& name) override {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, void*> symbols_;
};
}  // namespace

std::unique_ptr<NativeLibrary> load_library(const std::string& path) {
  Lock lk(g_mu);
  State& s = state();
  // The path must match the registered one exactly, letter case included. Only a successful load
  // is recorded.
  auto it = s.libraries.find(path);
  if (it == s.libraries.end())
    throw Error("cannot load library " + path + ": no such file");
  s.loaded.push_back(path);
  return std::make_unique<FakeLibrary>(it->second);
}

// ================================================================ controls

namespace fake {

const char* button_name(Button b) {
  switch (b) {
    case Button::left: return "left";
    case Button::right: return "right";
    case Button::middle: return "middle";
    case Button::primary: return "primary";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// One line per event, the kind first and then its arguments. A move to (100, 200) over a quarter
// of a second reads "move_to 100 200 0.25", and one without a duration ends in 0. Takes no lock,
// so event_lines can call it under g_mu.
std::string describe(const Event& e) {
  std::ostringstream os;
  switch (e.kind) {
    case EventKind::move_to: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", e.seconds);
      os << "move_to " << e.x << " " << e.y << " " << buf;
      break;
    }
    case EventKind::button_down: os << "button_down " << button_name(e.button); break;
    case EventKind::button_up: os << "button_up " << button_name(e.button); break;
    case EventKind::wheel: os << "wheel " << e.direction; break;
    case EventKind::key_down: os << "key_down " << e.text; break;
    case EventKind::key_up: os << "key_up " << e.text; break;
    case EventKind::key_press: os << "key_press " << e.text; break;
    case EventKind::type_text: os << "type_text " << e.text; break;
    case EventKind::clipboard_set: os << "clipboard_set " << e.text; break;
  }
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const Event& e) { return os << describe(e); }

void reset() {
  Lock lk(g_mu);
  // Drops hooks, scripts and records together. Building the new State calls default_focused_window
  // while g_mu is held, so that function must not lock it.
  state() = State{};
  g_tray_cv.notify_all();
}

std::vector<Event> events() {
  Lock lk(g_mu);
  return state().events;
}

std::vector<std::string> event_lines() {
  Lock lk(g_mu);
  std::vector<std::string> out;
  for (const auto& e : state().events) out.push_back(describe(e));
  return out;
}

void clear_events() {
  Lock lk(g_mu);
  state().events.clear();
}

void set_event_hook(EventHook hook) {
  Lock lk(g_mu);
  state().hook = std::move(hook);
}

void set_pointer(int x, int y) {
  Lock lk(g_mu);
  State& s = state();
  s.pointer = {clamp(x, 0, s.screen.x - 1), clamp(y, 0, s.screen.y - 1)};
}

std::vector<std::string> held_keys() {
  Lock lk(g_mu);
  return state().held_keys;
}

std::vector<Button> held_buttons() {
  Lock lk(g_mu);
  return state().held_buttons;
}

void set_screen_size(int width, int height) {
  if (width <= 0 || height <= 0) throw Error("screen size must be positive");
  Lock lk(g_mu);
  State& s = state();
  s.screen = {width, height};
  // A stored image of another size would contradict the new screen; without it, captures are black
  // at the new size.
  if (s.screen_image && (s.screen_image->width != width || s.screen_image->height != height))
    s.screen_image.reset();
  s.pointer = {clamp(s.pointer.x, 0, width - 1), clamp(s.pointer.y, 0, height - 1)};
}

void set_screen_image(const Image& img) {
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3)
    throw Error("screen image must be width*height*3 bytes of RGB");
  Lock lk(g_mu);
  State& s = state();
  s.screen_image = img;
  // The image decides the screen size, so screen_size and a capture of this image agree; the
  // pointer is then pulled inside the new bounds.
  s.screen = {img.width, img.height};
  s.pointer = {clamp(s.pointer.x, 0, img.width - 1), clamp(s.pointer.y, 0, img.height - 1)};
}

void push_capture(const Image& whole_screen) {
  Lock lk(g_mu);
  state().capture_queue.push_back({whole_screen, {}});
}

void push_capture_error(const std::string& message) {
  Lock lk(g_mu);
  state().capture_queue.push_back({std::nullopt, message});
}

std::vector<CaptureCall> captures() {
  Lock lk(g_mu);
  return state().captures;
}

void set_display_scale(double scale) {
  Lock lk(g_mu);
  state().scale = scale;
}

Image solid_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img = black(width, height);
  // Steps one pixel at a time; black made the length a multiple of 3, so i + 2 stays inside.
  for (std::size_t i = 0; i < img.rgb.size(); i += 3) {
    img.rgb[i] = r;
    img.rgb[i + 1] = g;
    img.rgb[i + 2] = b;
  }
  return img;
}

// Changes the clipboard without recording an event, unlike clipboard_set, so a test's own
// preparation does not appear in the log.
void set_clipboard(const std::optional<std::string>& text) {
  Lock lk(g_mu);
  if (text && !text->empty())
    state().clipboard = text;
  else
    state().clipboard.reset();
}

void script_copies(const std::vector<std::optional<std::string>>& texts) {
  Lock lk(g_mu);
  // Replaces whatever was still queued, whereas push_copy adds to the end.
  state().copies.assign(texts.begin(), texts.end());
}

void push_copy(const std::optional<std::string>& text) {
  Lock lk(g_mu);
  state().copies.push_back(text);
}

void set_windows(const std::vector<WindowInfo>& windows) {
  Lock lk(g_mu);
  state().windows = windows;
}

void set_focused_window(const std::optional<FocusedWindow>& window) {
  Lock lk(g_mu);
  state().focused = window;
}

void set_top_windows(const std::vector<FocusedWindow>& windows) {
  Lock lk(g_mu);
  state().top_windows = windows;
}

void set_activation_refused(bool refused) {
  Lock lk(g_mu);
  state().activation_refused = refused;
}

std::vector<std::uint64_t> activations() {
  Lock lk(g_mu);
  return state().activations;
}

FocusedWindow default_focused_window() {
  FocusedWindow w;
  w.id = 0x1a00007;
  w.title = "高级后端开发工程师 - 职位详情 - Chromium";
  w.app = "chromium";
  w.width = 1920;
  w.height = 1080;
  return w;
}

void set_tray_available(bool available) {
  Lock lk(g_mu);
  state().tray_available = available;
}

void set_desktop_session(bool running) {
  Lock lk(g_mu);
  state().desktop_session = running;
}

void set_tray_loop(std::function<void(const TrayIcon&)> loop) {
  Lock lk(g_mu);
  state().tray_loop = std::move(loop);
}

void set_tray_blocking(bool blocking) {
  Lock lk(g_mu);
  state().tray_blocking = blocking;
}

std::optional<TrayIcon> tray_icon() {
  Lock lk(g_mu);
  return state().tray_icon;
}

bool tray_running() {
  Lock lk(g_mu);
  return state().tray_running;
}

int tray_stop_calls() {
  Lock lk(g_mu);
  return state().tray_stop_calls;
}

std::vector<std::pair<std::string, std::string>> tray_notifications() {
  Lock lk(g_mu);
  return state().notifications;
}

std::optional<Spawn> autostart_entry() {
  Lock lk(g_mu);
  return state().autostart;
}

void set_autostart_error(const std::optional<std::string>& message) {
  Lock lk(g_mu);
  state().autostart_error = message;
}

// Acts on the icon last shown, whether or not its loop still runs. The first default item counts,
// and one without an action is reported as if there were none.
void click_tray_default() {
  std::function<void()> action;
  {
    Lock lk(g_mu);
    const auto& icon = state().tray_icon;
    if (!icon) throw Error("no tray icon was shown");
    for (const auto& item : icon->menu)
      if (item.is_default) {
        action = item.action;
        break;
      }
    if (!action) throw Error("the tray icon has no default item");
  }
  // Called on a copy after the lock is released, because a menu action may call tray_stop or other
  // functions that lock g_mu.
  action();
}

void click_tray_item(const std::string& text) {
  std::function<void()> action;
  {
    Lock lk(g_mu);
    const auto& icon = state().tray_icon;
    if (!icon) throw Error("no tray icon was shown");
    for (const auto& item : icon->menu)
      if (item.text == text) {
        action = item.action;
        break;
      }
    if (!action) throw Error("the tray menu has no item \"" + text + "\"");
  }
  // As for the default item, the copied action runs without the lock.
  action();
}

std::vector<std::string> opened_urls() {
  Lock lk(g_mu);
  return state().urls;
}

void set_open_url_error(const std::optional<std::string>& message) {
  Lock lk(g_mu);
  state().open_url_error = message;
}

void set_open_url_late_failure(const std::optional<std::string>& message) {
  Lock lk(g_mu);
  state().open_url_late_failure = message;
}

std::vector<Spawn> spawned() {
  Lock lk(g_mu);
  return state().spawned;
}

std::vector<Spawn> restarts() {
  Lock lk(g_mu);
  return state().restarts;
}

std::vector<std::string> command_line() {
  Lock lk(g_mu);
  return state().command_line;
}

std::vector<int> exit_calls() {
  Lock lk(g_mu);
  return state().exits;
}

void set_host_name(const std::string& name) {
  Lock lk(g_mu);
  state().host = name;
}

void set_usable_cores(int n) {
  Lock lk(g_mu);
  // Zero and negative numbers become 1, so callers can size thread pools or divide by the result.
  state().cores = std::max(1, n);
}

int memory_releases() {
  Lock lk(g_mu);
  return state().memory_releases;
}

// An empty path returns that folder to its default under the temporary folder. The folder itself
// is created when it is next asked for.
void set_user_dirs(const std::filesystem::path& private_dir, const std::filesystem::path& runtime_dir) {
  Lock lk(g_mu);
  state().private_dir = private_dir;
  state().runtime_dir = runtime_dir;
}

// The name is part of what protect writes, so data sealed before a change is refused by unprotect
// until the former name is set again.
void set_user(const std::string& name) {
  Lock lk(g_mu);
  state().user = name;
}

void set_registry_value(const std::string& key_path, const std::string& value_name,
                        const std::string& value) {
  Lock lk(g_mu);
  state().registry[{lower(key_path), lower(value_name)}] = value;
}

void register_library(const std::string& path, const std::map<std::string, void*>& symbols) {
  Lock lk(g_mu);
  // Registering a path again replaces its whole table; the symbols are not merged.
  state().libraries[path] = symbols;
}

std::vector<std::string> loaded_libraries() {
  Lock lk(g_mu);
  return state().loaded;
}

}  // namespace fake
}  // namespace tarvelo::platform
