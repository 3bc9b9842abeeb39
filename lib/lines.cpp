#include "lib/lines.h"

#include <stdexcept>

#include "lib/utf8.h"

namespace tarvelo::lines {

namespace {

constexpr unsigned char LF = '\n', CR = '\r';

bool single_byte_break(unsigned char c) {
  return c == LF || c == CR || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E;
}

// The length of the break that starts at s[i], 0 when none does. A LF right
// after a CR belongs to that CR's break; `after_cr` says whether one precedes.
std::size_t break_at(std::string_view s, std::size_t i, bool after_cr) {
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned char c = byte(i);
  if (c == LF) return after_cr ? 0 : 1;
  if (c == CR) return byte(i + 1) == LF && i + 1 < n ? 2 : 1;
  if (single_byte_break(c)) return 1;
  if (c == 0xC2 && byte(i + 1) == 0x85 && i + 1 < n) return 2;
  if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) && i + 2 < n) return 3;
  return 0;
}

bool ends_with_break(std::string_view tail) {
  const std::size_t n = tail.size();
  if (n == 0) return false;
  if (single_byte_break(static_cast<unsigned char>(tail[n - 1]))) return true;
  if (n >= 2 && tail.substr(n - 2) == "\xC2\x85") return true;
  return n >= 3 && (tail.substr(n - 3) == "\xE2\x80\xA8" || tail.substr(n - 3) == "\xE2\x80\xA9");
}

}  // namespace

std::vector<std::string> split(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < bytes.size()) {
    const std::size_t len = break_at(bytes, i, i > 0 && bytes[i - 1] == '\r');
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(utf8::replace_invalid(bytes.substr(start, i - start)));
    i += len;
    start = i;
  }
  if (start < bytes.size()) out.push_back(utf8::replace_invalid(bytes.substr(start)));
  return out;
}

std::vector<std::string> last(std::uint64_t size, std::uint64_t count, const Reader& read, std::size_t block) {
  if (count == 0 || size == 0) return {};
  if (block < 1) block = 1;
  auto read_exactly = [&](std::uint64_t offset, std::size_t n) {
    std::string got = read(offset, n);
    if (got.size() != n) throw std::runtime_error("the file became shorter while it was read");
    return got;
  };
  // The lines wanted start right after the count-th break from the end, or
  // the (count + 1)-th when the file ends with one.
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, 3));
  const std::uint64_t needed = count + (ends_with_break(read_exactly(size - tail_len, tail_len)) ? 1 : 0);

  std::vector<std::string> chunks;  // what was read, from the end backwards
  std::string head;                 // the first bytes of what was read (up to 2)
  std::uint64_t pos = size;         // what was read is [pos, size)
  std::uint64_t start = 0;          // where the lines wanted begin
  std::uint64_t found = 0;
  bool lf_at_pos = false;  // the byte at pos is a LF whose break is not settled
  bool done = false;
  while (pos > 0 && !done) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, pos));
    const std::uint64_t from = pos - n;
    std::string data = read_exactly(from, n);
    const std::string scan = data + head;  // a break may end in what was read before
    // A LF at the start of what was read before: a break of its own unless
    // this block ends with its CR.
    if (lf_at_pos && data.back() != '\r' && ++found == needed) {
      start = pos + 1;
      done = true;
    }
    lf_at_pos = false;
    for (std::size_t i = n; i-- > 0 && !done;) {
      if (i == 0 && from > 0 && scan[0] == '\n') {
        lf_at_pos = true;  // settled by the next block
        break;
      }
      const std::size_t len = break_at(scan, i, i > 0 && scan[i - 1] == '\r');
      if (len > 0 && ++found == needed) {
        start = from + i + len;
        done = true;
      }
    }
    head = scan.substr(0, std::min<std::size_t>(2, scan.size()));
    chunks.push_back(std::move(data));
    pos = from;
  }
  // The bytes from `start` to the end, in file order.
  std::string region;
  std::uint64_t at = pos;
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    const std::uint64_t end = at + it->size();
    if (end > start) region.append(*it, start > at ? static_cast<std::size_t>(start - at) : 0, std::string::npos);
    at = end;
  }
  std::vector<std::string> out = split(region);
  if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
  return out;
}

}  // namespace tarvelo::lines
