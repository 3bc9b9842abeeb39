// Desktop input on Xlib + XTest: pointer, buttons, wheel, keys and text.
//
// Every input action first reads the pointer (XQueryPointer, a fraction of a
// millisecond) for the corner fail-safe, then acts, then XSyncs so that the
// server has processed the events when the call returns, then waits the
// automatic pause.
//
// Characters that no key of the current keymap types are typed through
// temporary bindings: their keysyms are bound to spare (empty) keycodes with
// XChangeKeyboardMapping, up to 8 at a time, and the original mapping is put
// back afterwards, also when something fails in between. Clients pick up a new
// mapping asynchronously (MappingNotify, then a round trip of their own), so
// each change is followed by a short wait before keys use it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/desktop_rules.h"
#include "platform/linux/x11_common.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

std::atomic<bool> g_fail_safe{true};
std::atomic<double> g_auto_pause{0.1};

// Time for clients to fetch a changed keyboard mapping before keys rely on it.
// Chromium needs 15-30 ms on an idle machine; a loaded one takes longer.
constexpr auto MAPPING_SETTLE = std::chrono::milliseconds(50);
// Characters bound in one keyboard mapping change.
constexpr std::size_t MAX_BINDINGS_PER_CHANGE = 8;

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

void auto_pause_wait() { sleep_seconds(g_auto_pause.load()); }

void check_xtest(Display* d) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [&] {
    int ev = 0, err = 0, major = 0, minor = 0;
    ok = XTestQueryExtension(d, &ev, &err, &major, &minor);
  });
  if (!ok) throw Error("the X server has no XTEST extension");
}

// Raises FailSafe when the fail-safe is on and the pointer rests in a corner.
void fail_safe_check(Display* d) {
  x11::check_connection(d);
  check_xtest(d);
  if (!g_fail_safe.load()) return;
  const Point screen{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  rules::fail_safe_check(true, x11::query_pointer(d), screen);
}

void sync(Display* d) {
  x11::check_connection(d);
  XSync(d, False);
  x11::check_connection(d);
}

void fake_motion(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
}

// The physical button that acts as the given one.
unsigned int physical_button(Display* d, Button b) {
  switch (b) {
    case Button::left: return 1;
    case Button::middle: return 2;
    case Button::right: return 3;
    case Button::primary: break;
  }
  // The primary button is the physical one mapped to logical button 1 (a
  // left-handed mapping swaps 1 and 3).
  unsigned char map[32] = {0};
  const int n = XGetPointerMapping(d, map, sizeof map);
  for (int i = 0; i < n; ++i) {
    if (map[i] == 1) return static_cast<unsigned int>(i + 1);
  }
  return 1;
}

void button_event(Button b, bool down) {
  x11::SharedDisplay d;
  fail_safe_check(d);
  XTestFakeButtonEvent(d, physical_button(d, b), down ? True : False, CurrentTime);
  sync(d);
}

// ------------------------------------------------------------ keys

// The keysym of each named key of the contract.
KeySym keysym_of(rules::NamedKey k) {
  using rules::NamedKey;
  switch (k) {
    case NamedKey::enter: return XK_Return;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::esc: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::ctrl: return XK_Control_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::win: return XK_Super_L;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::pageup: return XK_Prior;
    case NamedKey::pagedown: return XK_Next;
    case NamedKey::del: return XK_Delete;
    case NamedKey::space: return XK_space;
    default: break;
  }
  // f1..f12 follow each other in the enum and in the keysyms.
  return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::f1));
}

// The keysym of a key argument; raises Error for a key the contract does not name.
KeySym keysym_or_throw(const std::string& key) {
  const rules::Key k = rules::key_or_throw(key);
  if (k.named) return keysym_of(k.name);
  return static_cast<unsigned char>(k.ch);  // Latin-1 keysyms equal the code points
}

// Where a keysym sits in the current keymap.
struct KeyPlace {
  KeyCode code = 0;
  bool shift = false;  // needs Shift held
};

// The keymap, read fresh for each action (keymaps change).
class Keymap {
 public:
  explicit Keymap(Display* d) : d_(d) {
    XDisplayKeycodes(d, &min_, &max_);
    syms_ = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
    if (syms_ == nullptr) throw Error("cannot read the keyboard mapping");
  }
  ~Keymap() {
    if (syms_ != nullptr) XFree(syms_);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  KeySym at(int code, int col) const { return syms_[(code - min_) * per_ + col]; }

  // The place of a keysym in the first two columns (plain, shifted).
  bool find(KeySym s, KeyPlace* out) const {
    for (int col = 0; col < std::min(per_, 2); ++col) {
      for (int code = min_; code <= max_; ++code) {
        if (at(code, col) == s) {
          // A plain-column letter like 'a' types 'a'; its column 1 ('A') needs
          // Shift. A keysym found only through case conversion is not taken.
          out->code = static_cast<KeyCode>(code);
          out->shift = col == 1;
          return true;
        }
      }
    }
    // Lower-case letters often stand only in column 0 as the lower-case keysym
    // with the upper case implied (column 1 NoSymbol).
    KeySym lo = 0, up = 0;
    XConvertCase(s, &lo, &up);
    if (lo != up && s == up) {
      for (int code = min_; code <= max_; ++code) {
        if (at(code, 0) == lo && (per_ < 2 || at(code, 1) == NoSymbol)) {
          out->code = static_cast<KeyCode>(code);
          out->shift = true;
          return true;
        }
      }
    }
    return false;
  }

  // Keycodes with no keysym at all, usable for temporary bindings.
  std::vector<KeyCode> spare() const {
    std::vector<KeyCode> out;
    for (int code = min_; code <= max_; ++code) {
      bool empty = true;
      for (int col = 0; col < per_; ++col) empty = empty && at(code, col) == NoSymbol;
      if (empty) out.push_back(static_cast<KeyCode>(code));
    }
    return out;
  }

  int per() const { return per_; }

 private:
  Display* d_;
  int min_ = 8, max_ = 255, per_ = 0;
  KeySym* syms_ = nullptr;
};

// Temporary keysym bindings on spare keycodes; the original (empty) mapping
// is restored when this object goes, also after an error.
class TempBindings {
 public:
  TempBindings(Display* d, const std::vector<KeySym>& syms, const Keymap& km) : d_(d) {
    const std::vector<KeyCode> spare = km.spare();
    if (spare.empty()) throw Error("no spare keycode to type a character that no key types");
    per_ = std::max(km.per(), 1);
    // Consecutive changes take turns over the spare keycodes, so that a client
    // that is late with the new mapping never reads the previous character's
    // keysym on the same keycode (which would type that character twice).
    static std::atomic<std::size_t> turn{0};
    const std::size_t start = turn.fetch_add(std::min(syms.size(), spare.size()));
    for (std::size_t i = 0; i < syms.size(); ++i) {
      if (i >= spare.size()) break;
      const KeyCode code = spare[spare.size() - 1 - (start + i) % spare.size()];  // from the top: far from real keys
      std::vector<KeySym> row(static_cast<std::size_t>(per_), syms[i]);
      XChangeKeyboardMapping(d, code, per_, row.data(), 1);
      codes_.push_back(code);
    }
    XSync(d, False);
    std::this_thread::sleep_for(MAPPING_SETTLE);
  }
  ~TempBindings() {
    if (x11::connection_lost(d_)) return;
    // Give clients time to translate the last key before the keysym goes.
    std::this_thread::sleep_for(MAPPING_SETTLE);
    std::vector<KeySym> empty(static_cast<std::size_t>(per_), NoSymbol);
    for (KeyCode code : codes_) XChangeKeyboardMapping(d_, code, per_, empty.data(), 1);
    XSync(d_, False);
  }
  TempBindings(const TempBindings&) = delete;
  TempBindings& operator=(const TempBindings&) = delete;

  std::size_t size() const { return codes_.size(); }
  KeyCode code(std::size_t i) const { return codes_[i]; }

 private:
  Display* d_;
  int per_ = 1;
  std::vector<KeyCode> codes_;
};

KeyCode shift_code(Display* d) { return XKeysymToKeycode(d, XK_Shift_L); }

void key_event(Display* d, KeyCode code, bool down) {
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
}

// Presses (down) or releases (up) the key of a keysym that the keymap holds,
// with Shift around it when its column needs it. Returns false when no key
// types it.
bool mapped_key(Display* d, const Keymap& km, KeySym s, bool down, bool up) {
  KeyPlace place;
  if (!km.find(s, &place)) return false;
  const KeyCode sh = place.shift ? shift_code(d) : 0;
  if (down) {
    if (sh) key_event(d, sh, true);
    key_event(d, place.code, true);
  }
  if (up) {
    key_event(d, place.code, false);
    if (sh) key_event(d, sh, false);
  }
  return true;
}

// Presses and/or releases a key through a temporary binding.
void bound_key(Display* d, const Keymap& km, KeySym s, bool down, bool up) {
  TempBindings b(d, {s}, km);
  if (down) key_event(d, b.code(0), true);
  if (up) key_event(d, b.code(0), false);
  XSync(d, False);
}

// Keys held down through a temporary binding: the keycode stays bound until
// the key is released.
std::map<std::string, KeyCode>& held_bound() {
  static std::map<std::string, KeyCode> m;
  return m;
}

void bind_one(Display* d, KeyCode code, KeySym s, int per) {
  std::vector<KeySym> row(static_cast<std::size_t>(std::max(per, 1)), s);
  XChangeKeyboardMapping(d, code, std::max(per, 1), row.data(), 1);
  XSync(d, False);
  std::this_thread::sleep_for(MAPPING_SETTLE);
}

void key_action(const std::string& key, bool down, bool up) {
  const KeySym s = keysym_or_throw(key);
  x11::SharedDisplay d;
  fail_safe_check(d);
  Keymap km(d);
  if (!mapped_key(d, km, s, down, up)) bound_key(d, km, s, down, up);
  sync(d);
}

// The keysym that one key press of a typed text sends.
KeySym keysym_of(const rules::TypedKey& k) {
  if (k.key) return keysym_of(*k.key);
  const char32_t cp = k.ch;
  if (cp >= 0x20 && cp <= 0x7e) return cp;
  if (cp >= 0xa0 && cp <= 0xff) return cp;
  return 0x1000000 + cp;  // the Unicode keysym range
}

}  // namespace

// ------------------------------------------------------------ contract

Point pointer_position() {
  x11::SharedDisplay d;
  return x11::query_pointer(d);
}

Point screen_size() {
  x11::SharedDisplay d;
  return Point{DisplayWidth(d.get(), d.screen()), DisplayHeight(d.get(), d.screen())};
}

void move_to(int x, int y) {
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    fake_motion(d, x, y);
    sync(d);
  }
  auto_pause_wait();
}

void move_to(int x, int y, double seconds) {
  if (!(seconds > 0)) {
    move_to(x, y);
    return;
  }
  Point start;
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    start = x11::query_pointer(d);
  }
  // A glide in steps of about 10 ms; the lock is not held while sleeping.
  rules::glide(start, x, y, seconds, [](int px, int py) {
    x11::SharedDisplay d;
    x11::check_connection(d);
    fake_motion(d, px, py);
    sync(d);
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
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    const unsigned int button = direction > 0 ? 4 : 5;
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    sync(d);
  }
  auto_pause_wait();
}

void key_press(const std::string& key) {
  key_action(key, true, true);
  auto_pause_wait();
}

void key_down(const std::string& key) {
  const KeySym s = keysym_or_throw(key);
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    Keymap km(d);
    if (!mapped_key(d, km, s, true, false) && held_bound().count(key) == 0) {
      const std::vector<KeyCode> spare = km.spare();
      if (spare.empty()) throw Error("no spare keycode for key \"" + key + "\"");
      const KeyCode code = spare.back();
      bind_one(d, code, s, km.per());
      held_bound()[key] = code;
      key_event(d, code, true);
    }
    sync(d);
  }
  auto_pause_wait();
}

void key_up(const std::string& key) {
  const KeySym s = keysym_or_throw(key);
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    const auto held = held_bound().find(key);
    if (held != held_bound().end()) {
      const KeyCode code = held->second;
      held_bound().erase(held);
      key_event(d, code, false);
      XSync(d, False);
      std::this_thread::sleep_for(MAPPING_SETTLE);
      bind_one(d, code, NoSymbol, Keymap(d).per());
    } else {
      Keymap km(d);
      if (!mapped_key(d, km, s, false, true)) bound_key(d, km, s, false, true);
    }
    sync(d);
  }
  auto_pause_wait();
}

void key_combo(const std::vector<std::string>& keys) {
  std::vector<KeySym> syms;
  for (const auto& k : keys) syms.push_back(keysym_or_throw(k));
  {
    x11::SharedDisplay d;
    fail_safe_check(d);
    Keymap km(d);
    // Keys that no key types get temporary bindings for the whole combination.
    std::vector<KeySym> unmapped;
    std::vector<KeyPlace> places(syms.size());
    std::vector<bool> found(syms.size());
    for (std::size_t i = 0; i < syms.size(); ++i) {
      found[i] = km.find(syms[i], &places[i]);
      if (!found[i]) unmapped.push_back(syms[i]);
    }
    std::unique_ptr<TempBindings> b;
    if (!unmapped.empty()) b = std::make_unique<TempBindings>(d.get(), unmapped, km);
    std::vector<KeyCode> codes(syms.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < syms.size(); ++i) {
      if (found[i]) {
        codes[i] = places[i].code;
      } else {
        if (next >= b->size()) throw Error("too many keys without a keycode in one combination");
        codes[i] = b->code(next++);
      }
    }
    // In a combination the modifiers are the keys themselves: a key that
    // needs Shift in its column is pressed as its plain key ("ctrl", "A"
    // presses Ctrl+a, as a person pressing Ctrl and the A key would).
    for (KeyCode c : codes) key_event(d, c, true);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) key_event(d, *it, false);
    sync(d);
  }
  auto_pause_wait();
}

void type_text(const std::string& utf8) {
  const std::vector<rules::TypedKey> cps = rules::keys_for_text(utf8);
  std::size_t i = 0;
  while (i < cps.size()) {
    {
      x11::SharedDisplay d;
      fail_safe_check(d);
      Keymap km(d);
      const KeySym s = keysym_of(cps[i]);
      if (mapped_key(d, km, s, true, true)) {
        sync(d);
        ++i;
        continue;
      }
      // A run of characters that no key types: bind up to 8 distinct ones at
      // once and type them, then the mapping is restored.
      std::vector<KeySym> batch;
      std::size_t j = i;
      KeyPlace ignored;
      while (j < cps.size()) {
        const KeySym sj = keysym_of(cps[j]);
        if (km.find(sj, &ignored)) break;
        if (std::find(batch.begin(), batch.end(), sj) == batch.end()) {
          if (batch.size() >= MAX_BINDINGS_PER_CHANGE) break;
          batch.push_back(sj);
        }
        ++j;
      }
      TempBindings b(d, batch, km);
      const std::size_t usable = b.size();
      for (; i < j; ++i) {
        const KeySym si = keysym_of(cps[i]);
        const std::size_t k = static_cast<std::size_t>(
            std::find(batch.begin(), batch.end(), si) - batch.begin());
        if (k >= usable) break;  // fewer spare keycodes than the batch: next round
        fail_safe_check(d);
        key_event(d, b.code(k), true);
        key_event(d, b.code(k), false);
        XSync(d, False);
      }
      sync(d);
    }
  }
  auto_pause_wait();
}

void set_fail_safe(bool on) { g_fail_safe.store(on); }
bool fail_safe() { return g_fail_safe.load(); }
void set_auto_pause(double seconds) { g_auto_pause.store(seconds > 0 ? seconds : 0); }
double auto_pause() { return g_auto_pause.load(); }

}  // namespace tarvelo::platform
