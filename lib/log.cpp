/*
 * Escapes each message into a single printable line and writes it to standard output and, if one
 * is installed, to a mirror writer. One mutex covers both outputs and the replacement of the
 * writer, so lines never interleave and both receive them in the same order.
 */
#include "lib/log.h"

#include "lib/utf8.h"

#include <cstdio>
#include <mutex>

namespace tarvelo {
namespace {

// Built on first use, so logging also works while other static objects are being initialised.
std::mutex& log_mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& mirror_writer() {
  static std::function<void(const std::string&)> writer;
  return writer;
}

// Highest digit first, padded with zeros: 0x1b with two digits gives \x1b.
void hex_escape(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out += hex[(value >> (4 * d)) & 0xF];
}

}  // namespace

std::string escape_log_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      for (std::size_t k = 0; k < d.length; ++k) hex_escape(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
    } else if (d.code_point == '\n') {
      out += "\\n";
    } else if (d.code_point == '\r') {
      out += "\\r";
    } else if (d.code_point == '\t') {
      out += "\\t";
    } else if (d.code_point < 0x20 || d.code_point == 0x7F) {
      hex_escape(out, "\\x", d.code_point, 2);
    } else if ((d.code_point >= 0x80 && d.code_point <= 0x9F) || d.code_point == 0x2028 || d.code_point == 0x2029) {
      hex_escape(out, "\\u", d.code_point, 4);  // C1 controls, line and paragraph separators
    } else {
      out.append(text, i, d.length);
    }
    i += d.length;
  }
  return out;
}

void write_log_line(const std::string& raw) {
  const std::string line = escape_log_text(raw);
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // Runs with the lock held: a writer that logs through write_log_line() itself would lock the
  // mutex a second time.
  if (auto& writer = mirror_writer()) writer(line + '\n');
}

void set_log_writer(std::function<void(const std::string& line)> writer) {
  // Waits for a line in progress, so the old writer is not replaced in the middle of a call.
  std::lock_guard lock(log_mutex());
  mirror_writer() = std::move(writer);
}

}  // namespace tarvelo
