// The rules of the desktop contract that do not depend on the operating
// system, written once: every layer (platform/<os>/ and platform/fake/) calls
// them and keeps only its raw primitives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform::rules {

enum class NamedKey {
  enter, tab, esc, backspace, ctrl, alt, shift, win,
  up, down, left, right, home, end, pageup, pagedown, del, space,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};

// What a key argument of the contract names.
struct Key {
  bool named = false;
  char ch = 0;                      // when not named: a printable ASCII character
  NamedKey name = NamedKey::enter;  // when named
};

// One printable ASCII character names itself ("a", "A", " "); "\n" and "\r"
// name enter, "\t" tab and "\b" backspace; a key name of platform.h in any
// case names that key, and so do "return", "escape" and "control". Anything
// else names no key.
std::optional<Key> parse_key(const std::string& key);
// The same; raises Error "unknown key: \"<key>\"" for a key it cannot name.
Key key_or_throw(const std::string& key);

// The fail-safe's corner: both coordinates at an edge of the screen (or past it).
bool in_corner(Point pointer, Point screen);
// Raises FailSafe when the fail-safe is on and the pointer rests in a corner.
void fail_safe_check(bool on, Point pointer, Point screen);

// What one key press of a typed text types: a named key (enter for "\n" and
// "\r", tab for "\t", backspace for "\b") or one character.
struct TypedKey {
  std::optional<NamedKey> key;
  char32_t ch = 0;  // when no key
  bool operator==(const TypedKey&) const = default;
};
// The key presses of a UTF-8 text, one per code point (invalid bytes read as
// U+FFFD, lib/utf8's policy).
std::vector<TypedKey> keys_for_text(const std::string& utf8);

// Raises Error unless `direction` is +1 (a wheel notch up) or -1 (down).
void check_wheel_direction(int direction);

// Raises Error unless the rectangle has a size and lies within a screen of
// `screen` pixels.
void check_capture_region(int left, int top, int width, int height, Point screen);

// A straight move from `start` to (x, y) over `seconds` (> 0): calls `move`
// at points about 10 ms apart, the last of them (x, y), and returns when the
// time is over.
void glide(Point start, int x, int y, double seconds, const std::function<void(int x, int y)>& move);

// Whether a window title contains `part`, ASCII letters compared in any case;
// an empty part matches every title.
bool title_matches(const std::string& title, const std::string& part);

}  // namespace tarvelo::platform::rules
