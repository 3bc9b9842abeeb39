/*
 * Builds fresh strings from byte views in plain scans that keep no state and ignore the locale,
 * leaving the input untouched.
 */
#include "lib/text.h"

namespace tarvelo::text {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trim(std::string_view s, std::string_view chars) {
  const auto a = s.find_first_not_of(chars);
  if (a == std::string_view::npos) return "";
  // A byte outside `chars` is known to exist here, so this search succeeds and b is at least a.
  const auto b = s.find_last_not_of(chars);
  return std::string(s.substr(a, b - a + 1));
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    // For "a," start becomes 2, the text's size, which substr accepts, so the last piece is empty.
    start = at + 1;
  }
}

}  // namespace tarvelo::text
