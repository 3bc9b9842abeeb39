/*
 * Turns the notices text into blocks and checks what they say. parse_notices walks the lines as a
 * small state machine with three states: before the first rule, in a block's fields, in its
 * licence text. find_notice returns a pointer into the caller's vector, so that vector must
 * outlive the result and stay unchanged meanwhile. expect_chart_notice joins the two sides: it
 * reads a version from the shipped script's banner and compares it with the block found.
 */
#include "tests/support/notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace tarvelo::test {

namespace {

const std::string RULE(78, '=');
const std::string COLON = "\xef\xbc\x9a";  // U+FF1A, the full-width colon

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::vector<Notice> parse_notices(const std::string& text) {
  std::string t = text.rfind("\xef\xbb\xbf", 0) == 0 ? text.substr(3) : text;
  t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
  std::vector<Notice> out;
  std::istringstream in(t);
  std::string line;
  Notice cur;
  bool in_block = false, in_text = false;
  // Closes the block in hand. It is kept only when a rule opened it and it names a component; cur
  // is reset either way, so nothing leaks into the next block.
  auto flush = [&] {
    while (!cur.text.empty() && cur.text.back() == '\n') cur.text.pop_back();
    if (in_block && !cur.field("组件").empty()) out.push_back(cur);
    cur = Notice{};
  };
  while (std::getline(in, line)) {
    // Only a line of exactly 78 "=" counts, and it ends a licence text too.
    if (line == RULE) {
      flush();
      in_block = true;
      in_text = false;
      continue;
    }
    if (!in_block) continue;
    if (in_text) {
      cur.text += line + "\n";
    } else if (line.empty()) {
      // Empty lines between the rule and the first field are skipped; the first one after a field
      // starts the licence text.
      in_text = !cur.fields.empty();
    } else if (auto at = line.find(COLON); at != std::string::npos) {
      cur.fields[line.substr(0, at)] = line.substr(at + COLON.size());
    }
  }
  // No rule follows the last block, so it is closed here.
  flush();
  return out;
}

const Notice* find_notice(const std::vector<Notice>& notices, const std::string& name) {
  for (const auto& n : notices)
    if (lower(n.field("组件")).rfind(lower(name), 0) == 0) return &n;
  return nullptr;
}

void expect_chart_notice(const std::vector<Notice>& notices, const std::string& shipped, const std::string& where) {
  const std::string banner = shipped.substr(0, 200);
  const std::string mark = "Chart.js v";
  const auto at = banner.find(mark);
  ASSERT_NE(at, std::string::npos) << "the shipped file names no Chart.js version";
  const auto from = at + mark.size();
  // "Chart.js v1.2.3\n" gives "1.2.3". With no space or line end left in the banner, the count is
  // huge and substr takes the rest.
  const std::string version = banner.substr(from, banner.find_first_of(" \r\n", from) - from);
  const Notice* n = find_notice(notices, "Chart.js");
  ASSERT_NE(n, nullptr) << "the chart library is not named in the notices";
  EXPECT_EQ(n->field("版本"), version);
  EXPECT_NE(n->field("用在").find(where), std::string::npos) << n->field("用在");
  EXPECT_EQ(n->field("许可证"), "MIT");
  EXPECT_NE(n->text.find("Chart.js Contributors"), std::string::npos) << n->text;
  EXPECT_NE(n->text.find("Permission is hereby granted"), std::string::npos);
  if (shipped.find("@kurkle/color v") != std::string::npos) {
    EXPECT_NE(n->text.find("Jukka Kurkela"), std::string::npos) << "the colour library inside it, with its licence";
  }
}

}  // namespace tarvelo::test
