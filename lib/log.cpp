#include "lib/log.h"

#include <cstdio>
#include <mutex>

namespace tarvelo {
namespace {

std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& mirror_writer() {
  static std::function<void(const std::string&)> writer;
  return writer;
}

void hex_escape(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hex[(value >> (4 * d)) & 0xF];
}

}  // namespace

std::string escape_log_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(text[k]) : 0u; };
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) hex_escape(out, "\\x", c, 2);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a valid UTF-8 sequence here, 0 when it is not one.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = byte(i + k);
      if (i + k >= n || b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
        len = 0;
        break;
      }
    }
    if (len == 0) {
      hex_escape(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (len == 2 && c == 0xC2 && byte(i + 1) <= 0x9F) {  // C1 controls, U+0080..U+009F
      hex_escape(out, "\\u", byte(i + 1), 4);
    } else if (len == 3 && c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
      out += byte(i + 2) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

void write_log_line(const std::string& raw) {
  const std::string line = escape_log_text(raw);
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (auto& writer = mirror_writer()) writer(line + '\n');
}

void set_log_writer(std::function<void(const std::string& line)> writer) {
  std::lock_guard lock(log_mutex());
  mirror_writer() = std::move(writer);
}

}  // namespace tarvelo
