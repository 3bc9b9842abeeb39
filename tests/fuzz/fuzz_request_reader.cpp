// The bridge's reading of requests off a connection, on raw bytes: heads,
// framings, chunked bodies and requests one after another on the same
// connection (pipelining), fed in pieces of sizes the input picks, as the
// server feeds what each read gave. Whatever comes, the reader keeps within
// its bounds (a head of at most 64 KiB, a body of at most the cap), and what
// it hands the HTTP library reads back as the same request with the decoded
// body's length. Run under a 256 MiB limit of resident memory.
//
// Input: one byte that picks the piece size, then the connection's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>

#include "tray/bridge_request.h"
#include "tray/bridge_rules.h"

namespace {

namespace br = tarvelo::bridge_request;

constexpr std::size_t CAP = 64 * 1024;  // a small body cap, so that the fuzzer reaches it

void check(bool holds) {
  if (!holds) std::abort();
}

// The request that the library is handed, read again: the same head, with
// the body's length as its only framing.
void check_forwarded(const br::Head& head, const std::string& body) {
  const std::string fwd = br::forwarded(head, body);
  // (One more header line than the request had: at the bounds it would not
  // be read again here, and the library has bounds of its own.)
  if (head.headers.size() >= br::MAX_HEAD_LINES || fwd.size() - body.size() > br::MAX_HEAD_BYTES) return;
  br::HeadReader again;
  const std::size_t used = again.feed(fwd.data(), fwd.size());
  check(again.complete() && !again.refusal().refused());
  check(fwd.substr(used) == body);
  const br::Head& h = again.head();
  check(h.method == head.method && h.target == head.target && h.path == head.path && h.version == head.version);
  br::Refusal why;
  const br::Framing f = br::framing(h, CAP, why);
  check(!why.refused() && f.kind == br::Framing::sized && f.length == body.size());
  check(tarvelo::bridge_rules::header_values(h.headers, "Transfer-Encoding").empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
  const char* at = reinterpret_cast<const char*>(data) + 1;
  std::size_t left = size - 1;
  // What one read of the connection gave: up to `piece` bytes.
  std::size_t in_piece = std::min(piece, left);
  auto advance = [&](std::size_t n) {
    at += n;
    left -= n;
    in_piece -= n;
    if (in_piece == 0) in_piece = std::min(piece, left);
  };
  br::HeadReader reader;
  while (left > 0) {
    while (!reader.complete() && !reader.refusal().refused() && left > 0) advance(reader.feed(at, in_piece));
    if (reader.refusal().refused()) {
      check(reader.refusal().status >= 400 && !reader.refusal().message.empty());
      return 0;  // the connection ends with its refusal
    }
    if (!reader.complete()) return 0;  // the connection ended mid-head
    const br::Head& head = reader.head();
    br::Refusal why;
    const br::Framing framing = br::framing(head, CAP, why);
    if (why.refused()) return 0;
    br::expects_continue(head, why);
    if (why.refused()) return 0;
    std::string body;
    if (framing.kind == br::Framing::sized) {
      check(framing.length <= CAP);
      while (body.size() < framing.length && left > 0) {
        const std::size_t n = std::min<std::size_t>(in_piece, framing.length - body.size());
        body.append(at, n);
        advance(n);
      }
      if (body.size() < framing.length) return 0;
    } else if (framing.kind == br::Framing::chunked) {
      br::ChunkedReader chunks(CAP);
      while (!chunks.complete() && !chunks.refusal().refused() && left > 0) {
        const std::size_t took = chunks.feed(at, in_piece);
        check(chunks.body().size() <= CAP);
        advance(took);
      }
      if (!chunks.complete()) return 0;
      body = std::move(chunks.body());
    }
    check_forwarded(head, body);
    reader.reset();  // the next request on the same connection
  }
  return 0;
}
