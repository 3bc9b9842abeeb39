#include "tests/support/notices.h"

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
  auto flush = [&] {
    while (!cur.text.empty() && cur.text.back() == '\n') cur.text.pop_back();
    if (in_block && !cur.field("组件").empty()) out.push_back(cur);
    cur = Notice{};
  };
  while (std::getline(in, line)) {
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
      in_text = !cur.fields.empty();
    } else if (auto at = line.find(COLON); at != std::string::npos) {
      cur.fields[line.substr(0, at)] = line.substr(at + COLON.size());
    }
  }
  flush();
  return out;
}

const Notice* find_notice(const std::vector<Notice>& notices, const std::string& name) {
  for (const auto& n : notices)
    if (lower(n.field("组件")).rfind(lower(name), 0) == 0) return &n;
  return nullptr;
}

}  // namespace tarvelo::test
