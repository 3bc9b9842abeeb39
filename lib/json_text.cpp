/*
 * Turns JSON values into text and text into JSON values. Writing walks the value recursively and
 * appends to one output string, with strings and floats formatted by their own helpers; the
 * compact and the indented form differ only in the indent passed down. Reading first checks the
 * encoding and scans the raw text for nesting depth and number words, then hands it to the
 * library's parser. Only when that fails, and the caller allows it, is the text rewritten with
 * markers for the number words and parsed a second time.
 */
#include "lib/json_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "lib/utf8.h"

namespace tarvelo::json_text {
namespace {

const char HEX[] = "0123456789abcdef";

// Writes exactly four hex digits, so `unit` must fit in 16 bits; higher bits would be lost. Code
// points above U+FFFF are split by the caller.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void write_string(std::string& out, const std::string& raw, bool ensure_ascii) {
  // Text that is not valid UTF-8 cannot be written as JSON; every invalid
  // sequence becomes U+FFFD rather than failing the whole document.
  const std::string* sp = &raw;
  // Declared outside the `if` because `sp` may point to it for the rest of the function.
  std::string mended;
  if (!utf8::is_valid(raw)) {
    mended = utf8::replace_invalid(raw);
    sp = &mended;
  }
  const std::string& s = *sp;
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
    } else if (c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      // DEL and non-ASCII stay as they are.
      const std::size_t len = utf8::decode(s, i).length;
      out.append(s, i, len);
      i += len;
    } else {
      const utf8::Decoded d = utf8::decode(s, i);
      const unsigned cp = d.code_point;
      i += d.length;
      if (cp >= 0x10000) {
        unsigned v = cp - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
  }
  out += '"';
}

void write_float(std::string& out, double d) {
  // NaN and the infinities have no JSON form; null is what JSON readers
  // everywhere (a browser's included) can take.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  char buf[64];
  // Without a precision argument to_chars gives the fewest digits that read back as the same
  // double. It writes no terminating zero, so the text ends at res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = false;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    neg = true;
    pos = 1;
  }
  // Splits the text into bare digits and a decimal exponent: "-1.25e+02" gives neg, digits "125"
  // and exp10 2. The first digit stands before the decimal point.
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp10 = std::stoi(sci.substr(epos + 1));

  if (neg) out += '-';
  // Very small and very large numbers keep the exponent form, with at least two exponent digits:
  // 0.00001 becomes 1e-05 and 1e16 becomes 1e+16, while 0.0001 is still written out in full.
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp10 < 0) {
    // 0.00125 has exp10 -3 and digits "125": two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return;
  }
  // Number of digits before the point. 1500 has digits "15" and int_len 4, so two zeros are added
  // and ".0" keeps it recognisable as a float; 1234.5 has digits "12345" and is cut after the
  // fourth.
  std::size_t int_len = static_cast<std::size_t>(exp10) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len, std::string::npos);
  }
}

// Appends `v` to `out`, calling itself for members and elements. `depth` is the nesting level of
// `v` itself, so its contents are indented by depth + 1 and its closing bracket by depth. An
// indent of 0 means everything on one line.
void write_value(std::string& out, const json& v, bool ensure_ascii, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    case json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    case json::value_t::binary: {
      // Not produced by this program; written as a list of byte values.
      json arr = json::array();
      for (auto b : v.get_binary()) arr.push_back(static_cast<int>(b));
      // Goes back through the array case, so the list gets the same separators and indentation as
      // any other; the depth stays, as the list takes the place of `v`.
      write_value(out, arr, ensure_ascii, indent, depth);
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // In the indented form a line break follows the comma, so a space there would be left
        // trailing at the end of the line.
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(depth + 1);
        write_value(out, e, ensure_ascii, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(depth + 1);
        // Keys need the same escaping and UTF-8 mending as string values. Members come out in the
        // order in which the ordered json type holds them.
        write_string(out, it.key(), ensure_ascii);
        out += ": ";
        write_value(out, it.value(), ensure_ascii, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string dumps(const json& v, bool ensure_ascii) {
  std::string out;
  write_value(out, v, ensure_ascii, 0, 0);
  return out;
}

std::string dumps_indent2(const json& v, bool ensure_ascii) {
  std::string out;
  write_value(out, v, ensure_ascii, 2, 0);
  return out;
}

namespace {

// Deeper nesting than this is refused: no real document comes close, and
// writing such a value again would recurse that deep.
constexpr int MAX_DEPTH = 1000;

struct Scan {
  int max_depth = 0;
  bool special_numbers = false;  // NaN, Infinity or -Infinity outside strings
};

// One pass over the raw text that tells brackets and letters inside strings from those outside. It
// does not check that brackets match; malformed text is left for the parser to refuse.
Scan scan(const std::string& s) {
  Scan r;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') r.max_depth = std::max(r.max_depth, ++depth);
    else if (c == ']' || c == '}') --depth;
    else if (c == 'N' || c == 'I') r.special_numbers = true;
  }
  return r;
}

// Replaces the number words that Python writes for special floats by marker
// strings, parses, and puts the floats back in place of the markers.
json parse_with_special_numbers(const std::string& s) {
  std::string nonce = "\x01tarvelo-special-";
  while (s.find(nonce.substr(1)) != std::string::npos) nonce += "x";
  struct Word {
    const char* text;
    const char* tag;
    double value;
  };
  const Word words[] = {{"-Infinity", "-inf", -std::numeric_limits<double>::infinity()},
                        {"Infinity", "inf", std::numeric_limits<double>::infinity()},
                        {"NaN", "nan", std::numeric_limits<double>::quiet_NaN()}};
  std::string out;
  out.reserve(s.size() + 64);
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      out += c;
      // Copies an escape as a pair, so that an escaped quote does not end the string.
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool replaced = false;
    for (const auto& w : words) {
      std::size_t n = std::strlen(w.text);
      if (s.compare(i, n, w.text) == 0) {
        out += "\"\\u0001" + nonce.substr(1) + w.tag + "\"";
        // The loop's own ++i steps over the last character of the word.
        i += n - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  json v = json::parse(out);
  // Walks the tree with its own stack instead of recursion. The pointers stay valid because values
  // are replaced in place and no container grows or shrinks.
  std::vector<json*> stack{&v};
  while (!stack.empty()) {
    json* j = stack.back();
    stack.pop_back();
    if (j->is_string()) {
      const auto& str = j->get_ref<const std::string&>();
      if (str.size() > nonce.size() && str.compare(0, nonce.size(), nonce) == 0) {
        // A copy, because assigning to *j destroys the string that `str` refers to while the loop
        // still compares the tag.
        std::string tag = str.substr(nonce.size());
        for (const auto& w : words)
          if (tag == w.tag) *j = w.value;
      }
    } else if (j->is_structured()) {
      for (auto& e : *j) stack.push_back(&e);
    }
  }
  return v;
}

json parse_text(std::string_view text, bool special_numbers) {
  std::string s(text);
  if (!utf8::is_valid(s)) throw std::runtime_error("JSON text is not valid UTF-8");
  // Depth is checked before the parser builds anything: 1000 levels pass, 1001 are refused.
  Scan sc = scan(s);
  if (sc.max_depth > MAX_DEPTH) throw std::runtime_error("JSON text is nested too deeply");
  try {
    // The ordered parser assigns a repeated key into the first key's slot,
    // so the last value wins in the first one's place.
    return json::parse(s);
  } catch (const json::exception& e) {
    // If the second attempt fails as well, its error is dropped and the first one is reported,
    // since that one refers to the text as the caller gave it.
    if (special_numbers && sc.special_numbers) {
      try {
        return parse_with_special_numbers(s);
      } catch (const json::exception&) {
      }
    }
    throw std::runtime_error(e.what());
  }
}

}  // namespace

json parse(std::string_view text) { return parse_text(text, true); }

json parse_strict(std::string_view text) { return parse_text(text, false); }

}  // namespace tarvelo::json_text
