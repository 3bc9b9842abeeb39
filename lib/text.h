// Small text helpers on bytes: ASCII case, trimming, splitting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::text {

// The ASCII white space of the C locale's isspace.
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

// ASCII letters changed; every other byte (UTF-8 included) kept.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Without the leading and trailing bytes that are in `chars`.
std::string trim(std::string_view s, std::string_view chars = ASCII_SPACE);

// The pieces between the separators: n separators give n + 1 pieces, empty
// ones included ("" gives one empty piece).
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace tarvelo::text
