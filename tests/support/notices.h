// Reads the third-party notices that the packages carry
// (scripts/third-party-notices): one block per component, each opened by a
// line of "=", its fields ("组件：…", "版本：…", "许可证：…", …) one per line,
// then, after an empty line, the licence text when the block carries it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvelo::test {

struct Notice {
  std::map<std::string, std::string> fields;
  std::string text;  // the licence text the block carries, "" when none
  std::string field(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
  }
};

// The blocks of the notices that name a component (组件), in order. A byte-order
// mark and CR LF line ends are taken as they come.
std::vector<Notice> parse_notices(const std::string& text);

// The first block whose component's name begins with `name` (any case);
// nullptr when none does.
const Notice* find_notice(const std::vector<Notice>& notices, const std::string& name);

// Checks (gtest) that the notices name the page's chart library that a
// package ships at `shipped` (shown as `where`): the version its file names,
// where it is used, its licence text, and the colour library its build carries.
void expect_chart_notice(const std::vector<Notice>& notices, const std::string& shipped, const std::string& where);

}  // namespace tarvelo::test
