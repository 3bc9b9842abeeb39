/*
 * Holds the checks and conversions of keyboard, pointer, wheel, capture and window title
 * arguments. Key names go through parse_key to a constant table, while typed text is cut into code
 * points; both share one mapping for control characters. The checks return quietly or throw, so a
 * caller runs them before it acts. glide is the one function that takes time: it blocks its thread
 * and drives the caller's callback.
 */
#include "platform/common/desktop_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "lib/text.h"
#include "lib/utf8.h"

namespace tarvelo::platform::rules {

namespace {

// Built once on first use and constant afterwards. The names are stored in lower case, so a lookup
// must lower its key first.
const std::map<std::string, NamedKey>& key_names() {
  static const std::map<std::string, NamedKey> names = [] {
    std::map<std::string, NamedKey> n = {
        {"enter", NamedKey::enter},       {"return", NamedKey::enter},  {"tab", NamedKey::tab},
        {"esc", NamedKey::esc},           {"escape", NamedKey::esc},    {"backspace", NamedKey::backspace},
        {"ctrl", NamedKey::ctrl},         {"control", NamedKey::ctrl},  {"alt", NamedKey::alt},
        {"shift", NamedKey::shift},       {"win", NamedKey::win},       {"up", NamedKey::up},
        {"down", NamedKey::down},         {"left", NamedKey::left},     {"right", NamedKey::right},
        {"home", NamedKey::home},         {"end", NamedKey::end},       {"pageup", NamedKey::pageup},
        {"pagedown", NamedKey::pagedown}, {"delete", NamedKey::del},    {"space", NamedKey::space},
    };
    // Relies on f1 to f12 standing next to each other in NamedKey: "f5" is f1 + 5 - 1.
    for (int i = 1; i <= 12; ++i)
      n["f" + std::to_string(i)] = static_cast<NamedKey>(static_cast<int>(NamedKey::f1) + i - 1);
    return n;
  }();
  return names;
}

// Line feed and carriage return each give enter, so a typed "\r\n" is two presses.
std::optional<NamedKey> control_key(char32_t c) {
  if (c == '\n' || c == '\r') return NamedKey::enter;
  if (c == '\t') return NamedKey::tab;
  if (c == '\b') return NamedKey::backspace;
  return std::nullopt;
}

Key named(NamedKey k) {
  Key key;
  key.named = true;
  key.name = k;
  return key;
}

}  // namespace

std::optional<Key> parse_key(const std::string& key) {
  // A single byte is decided here alone; the table has no name that short.
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 0x20 && c <= 0x7e) {
      Key k;
      k.ch = c;
      return k;
    }
    // Through unsigned char, so that a byte above 0x7f is not sign-extended into a huge code
    // point.
    if (auto k = control_key(static_cast<unsigned char>(c))) return named(*k);
    return std::nullopt;
  }
  const auto it = key_names().find(text::lower(key));
  if (it == key_names().end()) return std::nullopt;
  return named(it->second);
}

Key key_or_throw(const std::string& key) {
  if (auto k = parse_key(key)) return *k;
  throw Error("unknown key: \"" + key + "\"");
}

// On a 1920x1080 screen (1919, 0) is a corner, while (1919, 500) touches only one edge and is not.
bool in_corner(Point p, Point screen) {
  return (p.x <= 0 || p.x >= screen.x - 1) && (p.y <= 0 || p.y >= screen.y - 1);
}

void fail_safe_check(bool on, Point p, Point screen) {
  if (on && in_corner(p, screen)) {
    throw FailSafe("fail-safe triggered: the pointer is in a corner of the screen (" + std::to_string(p.x) +
                   ", " + std::to_string(p.y) + "); move it away to go on");
  }
}

std::vector<TypedKey> keys_for_text(const std::string& utf8_text) {
  std::vector<TypedKey> out;
  for (char32_t cp : utf8::code_points(utf8_text)) {
    TypedKey k;
    k.key = control_key(cp);
    // ch stays 0 for a named key, so two presses of the same key compare equal.
    if (!k.key) k.ch = cp;
    out.push_back(k);
  }
  return out;
}

void check_wheel_direction(int direction) {
  if (direction != 1 && direction != -1)
    throw Error("a wheel notch goes up (+1) or down (-1), not " + std::to_string(direction));
}

void check_capture_region(int left, int top, int width, int height, Point screen) {
  if (width <= 0 || height <= 0)
    throw Error("cannot capture a region of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  // Compares with screen.x - width instead of adding left and width, which could overflow. With
  // 1920 pixels and a width of 100, left may be 1820 but not 1821.
  if (left < 0 || top < 0 || left > screen.x - width || top > screen.y - height)
    throw Error("capture region (" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                std::to_string(width) + ", " + std::to_string(height) + ") lies outside the screen (" +
                std::to_string(screen.x) + "x" + std::to_string(screen.y) + ")");
}

namespace {

// Where sleeping counts whole milliseconds (MinGW's, under Wine too) a sleep
// until a steady time may end a little early: sleep again until it has come.
void sleep_until(std::chrono::steady_clock::time_point when) {
  while (std::chrono::steady_clock::now() < when) std::this_thread::sleep_until(when);
}

}  // namespace

void glide(Point start, int x, int y, double seconds, const std::function<void(int, int)>& move) {
  // 0.25 seconds give 25 steps; a time that rounds to 0 steps still gets one, so the target is
  // reached.
  const int steps = std::max(1, static_cast<int>(std::lround(seconds / 0.01)));
  // Each wait is measured from this one start, so time spent in `move` does not add up over the
  // steps.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    // The cast cuts off fractions, so the last step takes the target itself. From 0 to 10 in four
    // steps the points are 2, 5, 7 and 10.
    const int px = i == steps ? x : static_cast<int>(start.x + (x - start.x) * t);
    const int py = i == steps ? y : static_cast<int>(start.y + (y - start.y) * t);
    move(px, py);
    if (i < steps) sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(seconds * t)));
  }
  // The first point is sent at once and the last one a step before the end; this waits out the
  // rest.
  sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

bool title_matches(const std::string& title, const std::string& part) {
  // Bytes outside ASCII are compared as they are, so an accented letter matches only in its own
  // case.
  return text::lower(title).find(text::lower(part)) != std::string::npos;
}

}  // namespace tarvelo::platform::rules
