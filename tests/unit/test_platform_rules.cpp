// The desktop rules that every platform layer shares: key names, the corner
// fail-safe, what each key press of a typed text types, title matching.
#include "platform/common/desktop_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarvelo::platform::rules {
namespace {

TEST(DesktopRules, KeyNamesAliasesAndCharacters) {
  struct Case {
    std::string key;
    NamedKey name;
  };
  const std::vector<Case> named = {
      {"enter", NamedKey::enter},   {"Return", NamedKey::enter},     {"\n", NamedKey::enter},
      {"\r", NamedKey::enter},      {"TAB", NamedKey::tab},          {"\t", NamedKey::tab},
      {"esc", NamedKey::esc},       {"Escape", NamedKey::esc},       {"backspace", NamedKey::backspace},
      {"\b", NamedKey::backspace},  {"ctrl", NamedKey::ctrl},        {"Control", NamedKey::ctrl},
      {"alt", NamedKey::alt},       {"shift", NamedKey::shift},      {"win", NamedKey::win},
      {"up", NamedKey::up},         {"down", NamedKey::down},        {"left", NamedKey::left},
      {"right", NamedKey::right},   {"home", NamedKey::home},        {"end", NamedKey::end},
      {"PageUp", NamedKey::pageup}, {"pagedown", NamedKey::pagedown}, {"delete", NamedKey::del},
      {"space", NamedKey::space},   {"f1", NamedKey::f1},            {"F9", NamedKey::f9},
      {"f12", NamedKey::f12},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.key);
    const auto k = parse_key(c.key);
    ASSERT_TRUE(k.has_value());
    EXPECT_TRUE(k->named);
    EXPECT_EQ(k->name, c.name);
  }
  for (const std::string ch : {"a", "A", "1", " ", "~", "/"}) {
    SCOPED_TRACE(ch);
    const auto k = parse_key(ch);
    ASSERT_TRUE(k.has_value());
    EXPECT_FALSE(k->named);
    EXPECT_EQ(k->ch, ch[0]);
  }
  for (const std::string bad : {"", "f13", "f0", "enterx", "\x7f", "\x01", "中", "\xc3\xa9", "ctrl+c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_key(bad).has_value());
    try {
      key_or_throw(bad);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "unknown key: \"" + bad + "\"");
    }
  }
}

TEST(DesktopRules, TheFailSafeFiresInTheFourCornersOnly) {
  const Point screen{1280, 800};
  for (const Point p : {Point{0, 0}, Point{1279, 0}, Point{0, 799}, Point{1279, 799}, Point{-3, 900}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_TRUE(in_corner(p, screen));
    EXPECT_THROW(fail_safe_check(true, p, screen), FailSafe);
    EXPECT_NO_THROW(fail_safe_check(false, p, screen));
  }
  for (const Point p : {Point{1, 0}, Point{0, 1}, Point{640, 0}, Point{1279, 400}, Point{640, 400}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    EXPECT_FALSE(in_corner(p, screen));
    EXPECT_NO_THROW(fail_safe_check(true, p, screen));
  }
  try {
    fail_safe_check(true, {0, 799}, screen);
  } catch (const FailSafe& e) {
    EXPECT_EQ(std::string(e.what()),
              "fail-safe triggered: the pointer is in a corner of the screen (0, 799); move it away to go on");
  }
}

TEST(DesktopRules, TypedTextIsOneKeyPressPerCharacter) {
  auto ch = [](char32_t c) { return TypedKey{std::nullopt, c}; };
  auto key = [](NamedKey k) { return TypedKey{k, 0}; };
  EXPECT_EQ(keys_for_text(""), std::vector<TypedKey>{});
  EXPECT_EQ(keys_for_text("a\tB\n"), (std::vector<TypedKey>{ch('a'), key(NamedKey::tab), ch('B'), key(NamedKey::enter)}));
  EXPECT_EQ(keys_for_text("\r\b"), (std::vector<TypedKey>{key(NamedKey::enter), key(NamedKey::backspace)}));
  EXPECT_EQ(keys_for_text("中文😀é"), (std::vector<TypedKey>{ch(0x4E2D), ch(0x6587), ch(0x1F600), ch(0xE9)}));
  // Invalid bytes type U+FFFD, one per maximal invalid prefix: an overlong
  // '/' is not a '/', and a cut sequence is one character.
  EXPECT_EQ(keys_for_text("\xc0\xaf"), (std::vector<TypedKey>{ch(0xFFFD), ch(0xFFFD)}));
  EXPECT_EQ(keys_for_text("a\xe4\xb8z"), (std::vector<TypedKey>{ch('a'), ch(0xFFFD), ch('z')}));
  EXPECT_EQ(keys_for_text("\xed\xa0\x80"), (std::vector<TypedKey>{ch(0xFFFD), ch(0xFFFD), ch(0xFFFD)}));
}

TEST(DesktopRules, TitlesMatchAsciiLettersInAnyCase) {
  EXPECT_TRUE(title_matches("Job - Chromium", "chromium"));
  EXPECT_TRUE(title_matches("打开文件", "打开"));
  EXPECT_TRUE(title_matches("Open File", "OPEN"));
  EXPECT_TRUE(title_matches("anything", ""));
  EXPECT_FALSE(title_matches("Terminal", "chromium"));
  EXPECT_FALSE(title_matches("\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"));  // no case beyond ASCII
}

TEST(DesktopRules, WheelNotchesAndCaptureRegions) {
  EXPECT_NO_THROW(check_wheel_direction(1));
  EXPECT_NO_THROW(check_wheel_direction(-1));
  for (int d : {0, 2, -2, 120}) EXPECT_THROW(check_wheel_direction(d), Error) << d;

  const Point screen{1280, 800};
  struct Region {
    int left, top, width, height;
    bool fits;
  };
  for (const Region r : {Region{0, 0, 1280, 800, true}, Region{1279, 799, 1, 1, true}, Region{100, 50, 1, 750, true},
                         Region{0, 0, 0, 10, false}, Region{0, 0, 10, -1, false}, Region{-1, 0, 10, 10, false},
                         Region{0, -1, 10, 10, false}, Region{1271, 0, 10, 10, false}, Region{0, 791, 10, 10, false},
                         Region{1, 1, 1 << 30, 1 << 30, false}, Region{0x7fffff00, 0, 0x7fffff00, 1, false}}) {
    if (r.fits) {
      EXPECT_NO_THROW(check_capture_region(r.left, r.top, r.width, r.height, screen)) << r.left << "," << r.top;
    } else {
      EXPECT_THROW(check_capture_region(r.left, r.top, r.width, r.height, screen), Error) << r.left << "," << r.top;
    }
  }
}

TEST(DesktopRules, GlideStepsAlongTheLineAndEndsOnTheTarget) {
  std::vector<Point> points;
  const auto record = [&](int x, int y) { points.push_back(Point{x, y}); };

  // Shorter than one step: a single move, straight to the target.
  glide(Point{5, 5}, 90, -3, 0.004, record);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].x, 90);
  EXPECT_EQ(points[0].y, -3);

  // 30 ms: three steps of about 10 ms on the line from start to target, and
  // the call lasts the whole duration.
  points.clear();
  const auto t0 = std::chrono::steady_clock::now();
  glide(Point{0, 100}, 30, 40, 0.03, record);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].x, 10);
  EXPECT_EQ(points[0].y, 80);
  EXPECT_EQ(points[1].x, 20);
  EXPECT_EQ(points[1].y, 60);
  EXPECT_EQ(points[2].x, 30);
  EXPECT_EQ(points[2].y, 40);
  EXPECT_GE(took, 0.03);
}

}  // namespace
}  // namespace tarvelo::platform::rules
