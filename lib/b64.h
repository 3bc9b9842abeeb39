#pragma once

#include <string>

namespace tarvelo::b64 {

std::string encode(const std::string& bytes);              // standard, padded
std::string encode_url(const std::string& bytes);          // url-safe, padded
// Strict decoding: only the alphabet, correct padding; raises
// std::invalid_argument otherwise.
std::string decode(const std::string& text);
std::string decode_url(const std::string& text);
// Lenient decoding of the standard alphabet: line breaks and every other
// character outside the alphabet are skipped; wrong padding raises
// std::invalid_argument.
std::string decode_lenient(const std::string& text);

}  // namespace tarvelo::b64
