// UTF-8: decoding with one replacement policy, encoding, validation.
//
// The policy for bytes that are not UTF-8, everywhere in the program: each
// maximal invalid prefix of a sequence reads as one U+FFFD (Unicode's
// "substitution of maximal subparts", which is also what Python's
// bytes.decode("utf-8", "replace") does). Overlong forms, the surrogates
// U+D800..U+DFFF and anything above U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::utf8 {

inline constexpr char32_t REPLACEMENT = 0xFFFD;

struct Decoded {
  char32_t code_point = REPLACEMENT;  // U+FFFD when not valid
  std::size_t length = 1;             // bytes taken, at least 1
  bool valid = false;
};

// The sequence that starts at s[i] (i < s.size()): its code point and length
// when valid; otherwise U+FFFD and the length of the maximal invalid prefix.
Decoded decode(std::string_view s, std::size_t i);

// True when every byte belongs to a valid sequence.
bool is_valid(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view s);

// The code points of the text, invalid sequences as U+FFFD.
std::vector<char32_t> code_points(std::string_view s);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF
// appends U+FFFD instead.
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

}  // namespace tarvelo::utf8
