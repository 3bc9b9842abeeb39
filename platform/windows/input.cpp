// Desktop input on Win32: the pointer (GetCursorPos / SetCursorPos), buttons,
// the wheel and keys (SendInput), text (SendInput with KEYEVENTF_UNICODE).
//
// Every input action first reads the pointer for the corner fail-safe, then
// acts, then waits the automatic pause. The events of one action go to the
// system in one SendInput call, so the user's own input cannot fall between
// the halves of a key combination.
//
// Keys named by an ASCII character are the key of the keyboard layout of the
// window in front that types it (VkKeyScanEx), with Shift (or AltGr) held
// as that layout needs; a character that no key of the layout types is sent
// as a Unicode character instead. Typed text is always sent as Unicode
// characters: they reach the window as the characters themselves, whatever
// the layout, and an input method (a Pinyin IME) does not compose them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/utf8.h"
#include "platform/common/desktop_rules.h"
#include "platform/platform.h"
#include "platform/windows/desktop.h"

namespace tarvelo::platform {

namespace {

std::atomic<bool> g_fail_safe{true};
std::atomic<double> g_auto_pause{0.1};

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void auto_pause_wait() { sleep_seconds(g_auto_pause.load()); }

// Raises FailSafe when the fail-safe is on and the pointer rests in a corner.
void fail_safe_check() {
  if (!g_fail_safe.load()) return;
  rules::fail_safe_check(true, pointer_position(), screen_size());
}

void send(std::vector<INPUT>& events) {
  if (events.empty()) return;
  SetLastError(0);
  const UINT sent = SendInput(static_cast<UINT>(events.size()), events.data(), sizeof(INPUT));
  if (sent != events.size()) {
    const DWORD code = GetLastError();
    // Input into a window of a program that runs with higher rights (as
    // administrator), or into a locked desktop, is blocked without a code.
    throw Error("the system refused the input (" + std::to_string(sent) + " of " +
                std::to_string(events.size()) + " events sent; " +
                (code != 0 ? win::error_text(code)
                           : std::string("a program that runs as administrator may be in front, or the "
                                         "desktop is locked")) +
                ")");
  }
}

INPUT mouse_input(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

// The physical button that acts as the given one. With swapped buttons
// (a left-handed setting) the default button is the physical right one:
// SendInput speaks of physical buttons, and the system swaps them.
Button physical_button(Button b) {
  if (b != Button::primary) return b;
  return GetSystemMetrics(SM_SWAPBUTTON) ? Button::right : Button::left;
}

DWORD button_flag(Button b, bool down) {
  switch (physical_button(b)) {
    case Button::right: return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    case Button::middle: return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    default: return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  }
}

void button_event(Button b, bool down) {
  fail_safe_check();
  std::vector<INPUT> in{mouse_input(button_flag(b, down))};
  send(in);
}

// ------------------------------------------------------------ keys

struct VirtualKey {
  WORD vk = 0;
  bool extended = false;  // the keys of the navigation block and the Windows key
};

VirtualKey vk_of(rules::NamedKey k) {
  using rules::NamedKey;
  switch (k) {
    case NamedKey::enter: return {VK_RETURN};
    case NamedKey::tab: return {VK_TAB};
    case NamedKey::esc: return {VK_ESCAPE};
    case NamedKey::backspace: return {VK_BACK};
    case NamedKey::ctrl: return {VK_CONTROL};
    case NamedKey::alt: return {VK_MENU};
    case NamedKey::shift: return {VK_SHIFT};
    case NamedKey::win: return {VK_LWIN, true};
    case NamedKey::up: return {VK_UP, true};
    case NamedKey::down: return {VK_DOWN, true};
    case NamedKey::left: return {VK_LEFT, true};
    case NamedKey::right: return {VK_RIGHT, true};
    case NamedKey::home: return {VK_HOME, true};
    case NamedKey::end: return {VK_END, true};
    case NamedKey::pageup: return {VK_PRIOR, true};
    case NamedKey::pagedown: return {VK_NEXT, true};
    case NamedKey::del: return {VK_DELETE, true};
    case NamedKey::space: return {VK_SPACE};
    default: break;
  }
  // f1..f12 follow each other in the enum and in the virtual-key codes.
  return {static_cast<WORD>(VK_F1 + (static_cast<int>(k) - static_cast<int>(rules::NamedKey::f1)))};
}

INPUT key_input(VirtualKey k, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = k.vk;
  // The scan code too: some programs read it rather than the virtual key.
  in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(k.vk, MAPVK_VK_TO_VSC));
  in.ki.dwFlags = (k.extended ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
  return in;
}

INPUT unicode_input(wchar_t unit, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = static_cast<WORD>(unit);
  in.ki.dwFlags = KEYEVENTF_UNICODE | (down ? 0 : KEYEVENTF_KEYUP);
  return in;
}

// What one key argument presses: a virtual key with the modifiers its
// character needs, or (for a character no key types) the character itself.
struct Stroke {
  VirtualKey key;
  std::vector<VirtualKey> modifiers;  // held around the key, in this order
  wchar_t unicode = 0;                // when non-zero: sent as this character
};

// The keyboard layout of the window in front, which is the one that
// translates the keys it receives.
HKL foreground_layout() {
  HWND fg = GetForegroundWindow();
  const DWORD thread = fg != nullptr ? GetWindowThreadProcessId(fg, nullptr) : 0;
  return GetKeyboardLayout(thread);
}

Stroke stroke_or_throw(const std::string& key) {
  const rules::Key k = rules::key_or_throw(key);
  Stroke s;
  if (k.named) {
    s.key = vk_of(k.name);
    return s;
  }
  const wchar_t ch = static_cast<wchar_t>(static_cast<unsigned char>(k.ch));
  const SHORT scan = VkKeyScanExW(ch, foreground_layout());
  const int state = (scan >> 8) & 0xFF;
  if (scan == -1 || (state & ~0x07) != 0) {
    s.unicode = ch;
    return s;
  }
  s.key = VirtualKey{static_cast<WORD>(scan & 0xFF)};
  if (state & 0x02) s.modifiers.push_back({VK_CONTROL});
  if (state & 0x04) s.modifiers.push_back({VK_MENU});
  if (state & 0x01) s.modifiers.push_back({VK_SHIFT});
  return s;
}

void add_down(std::vector<INPUT>& in, const Stroke& s, bool with_modifiers) {
  if (s.unicode != 0) {
    in.push_back(unicode_input(s.unicode, true));
    return;
  }
  if (with_modifiers)
    for (const VirtualKey& m : s.modifiers) in.push_back(key_input(m, true));
  in.push_back(key_input(s.key, true));
}

void add_up(std::vector<INPUT>& in, const Stroke& s, bool with_modifiers) {
  if (s.unicode != 0) {
    in.push_back(unicode_input(s.unicode, false));
    return;
  }
  in.push_back(key_input(s.key, false));
  if (with_modifiers)
    for (auto it = s.modifiers.rbegin(); it != s.modifiers.rend(); ++it) in.push_back(key_input(*it, false));
}

void key_action(const std::string& key, bool down, bool up) {
  const Stroke s = stroke_or_throw(key);
  fail_safe_check();
  std::vector<INPUT> in;
  if (down) add_down(in, s, true);
  if (up) add_up(in, s, true);
  send(in);
}

// The events that type one key press of a text.
void add_typed(std::vector<INPUT>& in, const rules::TypedKey& k) {
  if (k.key) {
    const VirtualKey v = vk_of(*k.key);
    in.push_back(key_input(v, true));
    in.push_back(key_input(v, false));
    return;
  }
  // A character above U+FFFF is two UTF-16 units, each sent down and up.
  for (wchar_t unit : win::wide(utf8::encode(k.ch))) {
    in.push_back(unicode_input(unit, true));
    in.push_back(unicode_input(unit, false));
  }
}

}  // namespace

// ------------------------------------------------------------ contract

Point pointer_position() {
  win::ensure_dpi_awareness();
  POINT p{};
  if (!GetCursorPos(&p)) throw win::last_error("cannot read the pointer position");
  return win::from_system(p.x, p.y);
}

Point screen_size() {
  win::ensure_dpi_awareness();
  const win::VirtualScreen v = win::virtual_screen();
  return Point{v.width, v.height};
}

void move_to(int x, int y) {
  fail_safe_check();
  const POINT p = win::to_system(x, y);
  if (!SetCursorPos(p.x, p.y)) throw win::last_error("cannot move the pointer");
  auto_pause_wait();
}

void move_to(int x, int y, double seconds) {
  if (!(seconds > 0)) {
    move_to(x, y);
    return;
  }
  fail_safe_check();
  const Point start = pointer_position();
  rules::glide(start, x, y, seconds, [](int px, int py) {
    const POINT p = win::to_system(px, py);
    if (!SetCursorPos(p.x, p.y)) throw win::last_error("cannot move the pointer");
  });
  auto_pause_wait();
}

void button_down(Button b) {
  button_event(b, true);
  auto_pause_wait();
}

void button_up(Button b) {
  button_event(b, false);
  auto_pause_wait();
}

void wheel_notch(int direction) {
  rules::check_wheel_direction(direction);
  fail_safe_check();
  std::vector<INPUT> in{mouse_input(MOUSEEVENTF_WHEEL, static_cast<DWORD>(direction * WHEEL_DELTA))};
  send(in);
  auto_pause_wait();
}

void key_press(const std::string& key) {
  key_action(key, true, true);
  auto_pause_wait();
}

void key_down(const std::string& key) {
  key_action(key, true, false);
  auto_pause_wait();
}

void key_up(const std::string& key) {
  key_action(key, false, true);
  auto_pause_wait();
}

void key_combo(const std::vector<std::string>& keys) {
  std::vector<Stroke> strokes;
  for (const auto& k : keys) strokes.push_back(stroke_or_throw(k));
  fail_safe_check();
  // In a combination the modifiers are the keys themselves: a character
  // that needs Shift is pressed as its plain key ("ctrl", "A" presses
  // Ctrl+A as a person pressing Ctrl and the A key would).
  std::vector<INPUT> in;
  for (const Stroke& s : strokes) add_down(in, s, false);
  for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) add_up(in, *it, false);
  send(in);
  auto_pause_wait();
}

void type_text(const std::string& utf8) {
  for (const rules::TypedKey& k : rules::keys_for_text(utf8)) {
    fail_safe_check();
    std::vector<INPUT> in;
    add_typed(in, k);
    send(in);
  }
  auto_pause_wait();
}

void set_fail_safe(bool on) { g_fail_safe.store(on); }
bool fail_safe() { return g_fail_safe.load(); }
void set_auto_pause(double seconds) { g_auto_pause.store(seconds > 0 ? seconds : 0); }
double auto_pause() { return g_auto_pause.load(); }

}  // namespace tarvelo::platform
