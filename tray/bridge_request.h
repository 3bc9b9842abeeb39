// How the bridge reads a request off its connection, as pure functions of the
// bytes (tested and fuzzed without a server). Every local user can connect,
// and the token is checked only once the head is in: so everything read
// before is bounded, and anything that two readers could take two ways is
// refused instead of guessed at.
//
// The head (request line and header lines):
// - at most MAX_HEAD_BYTES in all and MAX_HEAD_LINES header lines (431), a
//   request line of at most MAX_REQUEST_LINE (414);
// - every line ends with CR LF: a bare LF or CR, a NUL, a control character
//   in a value, a folded line or a name that is not a token is a 400;
// - a Host with a percent sign is a 400 (the header parser of the HTTP
//   library decodes it, and the bridge's rules must see what was sent).
//
// The body's framing (framing()):
// - a Content-Encoding is refused (415): nothing is inflated;
// - a Transfer-Encoding other than exactly "chunked" (501), both
//   Content-Length and Transfer-Encoding, two different Content-Lengths or
//   one that is not a plain number (400);
// - a POST, PUT or PATCH with neither is refused at once (411), not read
//   until the connection ends;
// - a length beyond the cap is refused before a byte of the body is read (413).
//
// A chunked body (ChunkedReader): sizes of hex digits only (no sign, no "0x",
// no space), each chunk followed by CR LF, the whole decoded body within the
// cap (413), trailers bounded like a head and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tray/bridge_rules.h"

namespace tarvelo::bridge_request {

inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_HEAD_LINES = 100;
inline constexpr std::size_t MAX_REQUEST_LINE = 8 * 1024;

// Why a request is refused: its status and a message for the error object.
struct Refusal {
  int status = 0;  // 0: not refused
  std::string message;
  bool refused() const { return status != 0; }
};

struct Head {
  std::string method, target, version;
  std::string path;  // the target without its query, percent-decoded (as routed)
  bridge_rules::Headers headers;  // as sent: names as written, values without the spaces around them
};

// Reads a head as its bytes come, in pieces of any size.
class HeadReader {
 public:
  // Takes bytes that follow the ones given before; returns how many of them
  // belong to the head (fewer than `n` once it is complete or refused).
  std::size_t feed(const char* data, std::size_t n);
  bool complete() const { return complete_; }
  // Set when the head was refused, as it came or when it was parsed.
  const Refusal& refusal() const { return refusal_; }
  // Whether any byte of a head has come (empty lines before one aside).
  bool started() const { return !bytes_.empty(); }
  // The parsed head once complete() (refusal() tells when it does not parse).
  const Head& head() const { return head_; }
  // Ready for the next request, its memory given back when a large head held it.
  void reset();

 private:
  void parse();
  void refuse(int status, std::string message);

  std::string bytes_;
  std::size_t line_start_ = 0, lines_ = 0, blank_lines_ = 0;
  bool complete_ = false;
  Refusal refusal_;
  Head head_;
};

struct Framing {
  enum Kind { none, sized, chunked };
  Kind kind = none;
  std::uint64_t length = 0;  // for `sized`
  bool has_body() const { return kind == chunked || (kind == sized && length > 0); }
};
// The body's framing from the head, its refusal set when it is refused;
// `max_body` is the cap of a body.
Framing framing(const Head& head, std::size_t max_body, Refusal& refusal);

// Whether the request asks for "100 Continue" before it sends its body; an
// Expect of anything else is refused (417).
bool expects_continue(const Head& head, Refusal& refusal);

// Decodes a chunked body as its bytes come.
class ChunkedReader {
 public:
  explicit ChunkedReader(std::size_t max_body) : max_body_(max_body) {}
  // Takes bytes of the body; returns how many belong to it (fewer than `n`
  // once it is complete or refused).
  std::size_t feed(const char* data, std::size_t n);
  bool complete() const { return state_ == State::done; }
  const Refusal& refusal() const { return refusal_; }
  // The decoded body.
  std::string& body() { return body_; }

 private:
  enum class State { size, data, data_cr, data_lf, trailer, done, refused };
  void size_line_done();
  void refuse(int status, std::string message);

  std::size_t max_body_;
  State state_ = State::size;
  std::string line_;  // the size line or trailer line so far
  std::uint64_t left_ = 0;  // of the current chunk
  std::size_t trailer_bytes_ = 0, trailer_lines_ = 0;
  std::string body_;
  Refusal refusal_;
};

// The request as the HTTP library is given it once the bridge has read it:
// the request line and header lines as they came, without the framing
// headers (Content-Length, Transfer-Encoding, Expect), then a Content-Length
// of the decoded body, and the body.
std::string forwarded(const Head& head, const std::string& body);

}  // namespace tarvelo::bridge_request
