/*
 * Turns the raw bytes of a connection into a parsed head and a decoded body, refusing whatever is
 * malformed or over a limit. HeadReader collects bytes until the blank line and then parses them;
 * framing() decides from that head whether a body follows and how it is delimited. A chunked body
 * goes through ChunkedReader, and forwarded() finally rebuilds one plain request with a
 * Content-Length. Both readers keep their state between calls, so a piece may end anywhere, and
 * both stop consuming at their own end, which leaves the following bytes to the caller.
 */
#include "tray/bridge_request.h"

#include <algorithm>
#include <cctype>

#include "lib/text.h"

namespace tarvelo::bridge_request {

namespace {

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(const std::string& s) {
  // The cast matters: std::isalnum is undefined for a negative char, which a byte of 0x80 or above
  // can be.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A header value may hold visible characters, spaces, tabs and bytes of
// UTF-8, nothing else.
bool is_field_value(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Compared as unsigned, bytes from 0x80 up pass; as signed chars they could fall below 0x20.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the HTTP library routes it: %XX decoded, nothing else.
std::string decode_path(const std::string& s) {
  // Decodes once: "%2541" gives "%41", not "A". A percent sign without two hex digits after it
  // stays as it is, and so does "+".
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string body_cap_text(std::size_t max_body) {
  // Whole megabytes, rounded down.
  return "请求内容太大（最多 " + std::to_string(max_body / (1024 * 1024)) + " MB）";
}

}  // namespace

// ------------------------------------------------------------------ the head

void HeadReader::refuse(int status, std::string message) {
  if (!refusal_.refused()) refusal_ = {status, std::move(message)};
}

std::size_t HeadReader::feed(const char* data, std::size_t n) {
  // Once the head has ended, nothing more is taken until reset(), so bytes of a body or of the
  // next request stay with the caller.
  if (complete_ || refusal_.refused()) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = data[i];
    if (c == '\0') {
      refuse(400, "请求头里不能有 NUL 字符");
      return i + 1;
    }
    // Tested before the byte is added, so bytes_ never grows past the limit.
    if (bytes_.size() >= MAX_HEAD_BYTES) {
      refuse(431, "请求头太大（最多 64 KB）");
      return i + 1;
    }
    bytes_ += c;
    const std::size_t len = bytes_.size();
    // Looked up in bytes_ rather than in `data`, so a CR LF split between two calls is still
    // recognised.
    const bool after_cr = len >= 2 && bytes_[len - 2] == '\r';
    if (c == '\n') {
      if (!after_cr) {
        refuse(400, "请求头的每一行必须以 CR LF 结束");
        return i + 1;
      }
      // After "GET / HTTP/1.1" and its CR LF, line_start_ is 16; a CR LF right behind it makes len
      // 18, and 18 - 2 is 16 again.
      if (len - 2 == line_start_) {  // an empty line
        if (lines_ == 0) {
          // Before a request line (a client may end a body with one more
          // CR LF): skipped, a few of them.
          bytes_.clear();
          line_start_ = 0;
          if (++blank_lines_ > 4) {
            refuse(400, "请求前的空行太多");
            return i + 1;
          }
          continue;
        }
        // Set before parsing, so a head that fails to parse is complete and refused at once:
        // callers must look at refusal() too.
        complete_ = true;
        parse();
        return i + 1;
      }
      if (++lines_ > MAX_HEAD_LINES + 1) {  // the request line and the header lines
        refuse(431, "请求头的行太多（最多 100 行）");
        return i + 1;
      }
      line_start_ = len;
    } else if (after_cr) {
      // A CR is judged only when the byte after it comes, since that may be its LF.
      refuse(400, "请求头里有单独的 CR");
      return i + 1;
    } else if (lines_ == 0 && len - line_start_ > MAX_REQUEST_LINE) {
      refuse(414, "请求的地址太长");
      return i + 1;
    }
  }
  return n;
}

void HeadReader::parse() {
  head_ = {};
  const std::size_t eol = bytes_.find("\r\n");
  const std::string line = bytes_.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  // Without the npos test, sp1 + 1 would wrap to 0 and search from the start of the line.
  const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
    return refuse(400, "请求行的格式不对");
  head_.method = line.substr(0, sp1);
  head_.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head_.version = line.substr(sp2 + 1);
  if (!is_token(head_.method)) return refuse(400, "请求方法的格式不对");
  // Only a target starting with a slash is accepted, so neither "*" nor a full URL passes.
  if (head_.target.empty() || head_.target[0] != '/' ||
      !std::all_of(head_.target.begin(), head_.target.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c > 0x20 && c != 0x7f;
      }))
    return refuse(400, "请求的地址格式不对");
  if (head_.version != "HTTP/1.1" && head_.version != "HTTP/1.0") return refuse(400, "只接受 HTTP/1.1 和 HTTP/1.0");
  // The query is cut off before decoding, so an encoded question mark stays in the path:
  // "/a%3Fb?c" gives "/a?b".
  head_.path = decode_path(head_.target.substr(0, head_.target.find('?')));
  // feed() refuses raw NULs only; a "%00" becomes one here.
  if (head_.path.find('\0') != std::string::npos) return refuse(400, "请求的地址格式不对");

  std::size_t at = eol + 2;
  for (;;) {
    const std::size_t end = bytes_.find("\r\n", at);
    if (end == std::string::npos || end == at) break;  // the blank line ends the head
    const std::string l = bytes_.substr(at, end - at);
    at = end + 2;
    // l has at least one character, because an empty line has left the loop above.
    if (l[0] == ' ' || l[0] == '\t') return refuse(400, "请求头里不能有折行");
    const std::size_t colon = l.find(':');
    // A space before the colon fails here too, since a space is not a token character.
    if (colon == std::string::npos || !is_token(l.substr(0, colon))) return refuse(400, "请求头的格式不对");
    std::string value = text::trim(l.substr(colon + 1), " \t");
    if (!is_field_value(value)) return refuse(400, "请求头里有控制字符");
    head_.headers.emplace_back(l.substr(0, colon), std::move(value));
  }
  for (const auto& host : bridge_rules::header_values(head_.headers, "Host"))
    if (host.find('%') != std::string::npos) return refuse(400, "Host 不能用百分号编码");
}

void HeadReader::reset() {
  // clear() keeps the allocation; swapping with an empty string lets it go.
  if (bytes_.capacity() > 4096) std::string().swap(bytes_);
  bytes_.clear();
  line_start_ = lines_ = blank_lines_ = 0;
  complete_ = false;
  refusal_ = {};
  head_ = {};
}

// ------------------------------------------------------------------ framing

Framing framing(const Head& head, std::size_t max_body, Refusal& refusal) {
  Framing f;
  auto refuse = [&](int status, std::string message) {
    refusal = {status, std::move(message)};
    return Framing{};
  };
  // The header's presence is enough: even an empty value or "identity" is refused.
  if (!bridge_rules::header_values(head.headers, "Content-Encoding").empty())
    return refuse(415, "请求内容不能压缩（不接受 Content-Encoding）");
  const auto te = bridge_rules::header_values(head.headers, "Transfer-Encoding");
  const auto cl = bridge_rules::header_values(head.headers, "Content-Length");
  if (!te.empty()) {
    if (te.size() > 1) return refuse(400, "Transfer-Encoding 只能有一个");
    if (text::lower(te[0]) != "chunked") return refuse(501, "只接受 Transfer-Encoding: chunked");
    if (!cl.empty()) return refuse(400, "不能同时有 Content-Length 和 Transfer-Encoding");
    if (head.version != "HTTP/1.1") return refuse(400, "HTTP/1.0 的请求不能分块");
    f.kind = Framing::chunked;
    return f;
  }
  if (!cl.empty()) {
    std::string digits;
    for (const auto& v : cl) {
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400, "Content-Length 必须是一个数字");
      // Leading zeros are dropped so that equal lengths compare equal: "007" and "7" agree, and
      // "000" becomes "0". Repeated headers of the same length are therefore accepted.
      const std::string d = v.find_first_not_of('0') == std::string::npos ? "0" : v.substr(v.find_first_not_of('0'));
      if (!digits.empty() && d != digits) return refuse(400, "请求里有两个不同的 Content-Length");
      digits = d;
    }
    // The digit count is tested first: 18 digits fit in 64 bits, so std::stoull cannot throw for
    // being out of range.
    if (digits.size() > 18 || std::stoull(digits) > max_body) return refuse(413, body_cap_text(max_body));
    f.kind = Framing::sized;
    f.length = std::stoull(digits);
    return f;
  }
  if (head.method == "POST" || head.method == "PUT" || head.method == "PATCH")
    return refuse(411, "请求缺少 Content-Length");
  // Other methods, such as GET, have no body when neither header is there.
  return f;
}

bool expects_continue(const Head& head, Refusal& refusal) {
  const auto values = bridge_rules::header_values(head.headers, "Expect");
  if (values.empty()) return false;
  if (values.size() == 1 && text::lower(values[0]) == "100-continue") return true;
  // False is returned here as well as for a missing Expect; only `refusal` tells the two apart.
  refusal = {417, "不支持这个 Expect"};
  return false;
}

// ------------------------------------------------------------------ chunks

void ChunkedReader::refuse(int status, std::string message) {
  state_ = State::refused;
  refusal_ = {status, std::move(message)};
}

void ChunkedReader::size_line_done() {
  // Anything from a semicolon on (a chunk extension) is ignored: "1a;x=1" is a chunk of 26 bytes.
  const std::string digits = line_.substr(0, line_.find(';'));
  line_.clear();
  // Sixteen hex digits are exactly 64 bits, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 16 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; }))
    return refuse(400, "分块的大小必须是十六进制数字");
  std::uint64_t size = 0;
  for (char c : digits) size = size * 16 + static_cast<std::uint64_t>(hex_value(c));
  // Subtracting avoids an overflow that adding could cause, and cannot wrap because each earlier
  // chunk passed this test. With a cap of 10 and 8 bytes held, a chunk of 3 is refused.
  if (size > max_body_ - body_.size()) return refuse(413, body_cap_text(max_body_));
  if (size == 0) {
    state_ = State::trailer;
  } else {
    left_ = size;
    state_ = State::data;
  }
}

std::size_t ChunkedReader::feed(const char* data, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    switch (state_) {
      case State::size:
      case State::trailer: {
        const char c = data[i++];
        line_ += c;
        const std::size_t len = line_.size();
        const bool after_cr = len >= 2 && line_[len - 2] == '\r';
        if (c == '\0') {
          refuse(400, "分块里不能有 NUL 字符");
        } else if (state_ == State::size && len > 1024) {
          refuse(400, "分块的大小行太长");
        } else if (state_ == State::trailer && ++trailer_bytes_ > MAX_HEAD_BYTES) {
          refuse(431, "请求的附加头太大（最多 64 KB）");
        } else if (c == '\n') {
          // The resize in the next condition runs for size and trailer lines alike, so the
          // branches after it see the line without its CR LF, and an empty trailer line means the
          // end.
          if (!after_cr) {
            refuse(400, "分块的每一行必须以 CR LF 结束");
          } else if (line_.resize(len - 2); state_ == State::size) {
            size_line_done();
          } else if (line_.empty()) {
            state_ = State::done;
          } else if (++trailer_lines_ > MAX_HEAD_LINES) {
            refuse(431, "请求的附加头的行太多（最多 100 行）");
          } else {
            line_.clear();
          }
        } else if (after_cr) {
          refuse(400, "分块里有单独的 CR");
        }
        break;
      }
      case State::data: {
        // The minimum is taken in 64 bits, as left_ may exceed what this piece holds; the result
        // is at most n - i, so the cast loses nothing.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n - i));
        body_.append(data + i, take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::data_cr;
        break;
      }
      case State::data_cr:
        if (data[i++] == '\r')
          state_ = State::data_lf;
        else
          refuse(400, "分块的内容后面必须是 CR LF");
        break;
      case State::data_lf:
        if (data[i++] == '\n')
          state_ = State::size;
        else
          refuse(400, "分块的内容后面必须是 CR LF");
        break;
      case State::done:
      case State::refused:
        return i;
    }
    // Leaves before another byte is read, so a request sent right behind this body is not
    // swallowed.
    if (state_ == State::done || state_ == State::refused) return i;
  }
  return i;
}

// ------------------------------------------------------------------ forwarding

std::string forwarded(const Head& head, const std::string& body) {
  // Sends the target as it came, not the decoded path, which would otherwise be decoded a second
  // time.
  std::string out = head.method + " " + head.target + " " + head.version + "\r\n";
  for (const auto& [name, value] : head.headers) {
    // These describe the body as it was sent; `body` is already decoded, so keeping them would
    // contradict the length added below.
    if (bridge_rules::same_name(name, "Content-Length") || bridge_rules::same_name(name, "Transfer-Encoding") ||
        bridge_rules::same_name(name, "Expect"))
      continue;
    out += name + ": " + value + "\r\n";
  }
  // Added even for an empty body, as a length of 0.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace tarvelo::bridge_request
