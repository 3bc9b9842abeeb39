// The one JSON writer of the program and the reader's rules.
//
// The three text forms match Python's json.dumps: compact with ", " and ": "
// (default separators), indented by 2 with one member per line (indent=2),
// and either non-ASCII as is or every non-ASCII character as \uXXXX
// (ensure_ascii, with UTF-16 surrogate pairs above U+FFFF). Unlike Python's,
// the writer never writes NaN or Infinity, which are not JSON: such a number
// is written as null.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarvelo {

using json = nlohmann::ordered_json;

namespace json_text {

// Compact: {"a": 1, "b": [1, 2]}
std::string dumps(const json& v, bool ensure_ascii = false);
// Indented by 2, one member or element per line at every level; empty
// containers stay "[]" and "{}".
std::string dumps_indent2(const json& v, bool ensure_ascii = false);

// Parses any JSON text; duplicate keys keep the last value (in the place of
// the first). Raises std::runtime_error with the parser's message on failure
// and on text that is not valid UTF-8. Also reads the words that Python writes
// for special floats (NaN, Infinity, -Infinity), for files that Python or a
// person wrote; the writer above gives null for those values.
json parse(std::string_view text);

// As parse(), but standard JSON only: NaN, Infinity and -Infinity are refused
// like any other text that is not JSON. For every answer that comes over the
// network, so that what the program accepts it can also hand on to the page.
json parse_strict(std::string_view text);

}  // namespace json_text
}  // namespace tarvelo
