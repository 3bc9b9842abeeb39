// The desktop rules that every platform layer shares: key names, the corner
// fail-safe, what each key press of a typed text types, title matching.
#include "platform/common/desktop_rules.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvelo::platform::rules
