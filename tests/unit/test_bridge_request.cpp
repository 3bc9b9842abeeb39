// How the bridge reads a request: the bounds of a head, the framings it
// refuses, strict chunks, and the request the HTTP library is handed. Each
// input is also fed a byte at a time: how it arrives changes nothing.
#include "tray/bridge_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelo {
namespace {

namespace br = bridge_request;

// Feeds `bytes` whole or in pieces of `piece`; the reader's refusal status
// (0 when complete), or -1 when it still waits for more; `used` how many bytes
// it took.
template <class Reader>
int read_all(Reader& r, const std::string& bytes, std::size_t piece, std::size_t& used) {
  used = 0;
  while (used < bytes.size() && !r.complete() && !r.refusal().refused()) {
    const std::size_t n = std::min(piece, bytes.size() - used);
    const std::size_t took = r.feed(bytes.data() + used, n);
    used += took;
    if (took < n) break;
  }
  if (r.refusal().refused()) return r.refusal().status;
  return r.complete() ? 0 : -1;
}

int head_status(const std::string& bytes, std::size_t piece = 1 << 20) {
  br::HeadReader r;
  std::size_t used = 0;
  return read_all(r, bytes, piece, used);
}

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "a: b\r\n";
  return out;
}

TEST(BridgeRequest, HeadsAreBoundedAndStrict) {
  const std::string start = "GET /api/bridge/config HTTP/1.1\r\nHost: 127.0.0.1:17890\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: read whole; -1: still waiting
  };
  const std::vector<Case> cases = {
      {"well formed", start + "\r\n", 0},
      {"an empty line first", "\r\n" + start + "\r\n", 0},
      {"not ended yet", start, -1},
      {"100 header lines", "GET / HTTP/1.1\r\n" + lines(100) + "\r\n", 0},
      {"101 header lines", "GET / HTTP/1.1\r\n" + lines(101) + "\r\n", 431},
      {"a flood of lines", "GET / HTTP/1.1\r\n" + lines(100000), 431},
      {"one line of 70 KB", start + "X-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n", 431},
      {"a request line of 9 KB", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"bare LF", "GET / HTTP/1.1\nHost: 127.0.0.1:17890\n\n", 400},
      {"a bare LF line among good ones", start + "X-A: 1\n\r\n", 400},
      {"a bare CR", start + "X-A: 1\r2\r\n\r\n", 400},
      {"a NUL", start + "X-A: 1" + std::string(1, '\0') + "2\r\n\r\n", 400},
      {"a folded line", start + "X-A: 1\r\n 2\r\n\r\n", 400},
      {"a space before the colon", start + "X-A : 1\r\n\r\n", 400},
      {"no colon", start + "X-A\r\n\r\n", 400},
      {"a control character", start + "X-A: 1\x01\r\n\r\n", 400},
      {"a percent-encoded Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1%3a17890\r\n\r\n", 400},
      {"an absolute target", "GET http://127.0.0.1:17890/ HTTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET / HTTP/2\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"too many empty lines first", "\r\n\r\n\r\n\r\n\r\n" + start + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(head_status(c.bytes), c.status);
    EXPECT_EQ(head_status(c.bytes, 1), c.status) << "a byte at a time";
  }
}

TEST(BridgeRequest, AHeadIsParsedAsSentAndWhatFollowsIsLeft) {
  br::HeadReader r;
  const std::string bytes = "POST /api/bridge/a%62c?x=1 HTTP/1.1\r\nHost: 127.0.0.1:17890\r\nOrigin:\r\n"
                            "X-Tarvelo-Token:  tok \r\nContent-Length: 2\r\n\r\n{}GET";
  std::size_t used = 0;
  ASSERT_EQ(read_all(r, bytes, 7, used), 0);
  EXPECT_EQ(bytes.substr(used), "{}GET");
  const br::Head& h = r.head();
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/api/bridge/a%62c?x=1");
  EXPECT_EQ(h.path, "/api/bridge/abc");
  const bridge_rules::Headers expected = {
      {"Host", "127.0.0.1:17890"}, {"Origin", ""}, {"X-Tarvelo-Token", "tok"}, {"Content-Length", "2"}};
  EXPECT_EQ(h.headers, expected) << "an empty value is kept";

  // What the library is handed: the framing headers replaced by the length
  // of the decoded body; read again, the same head.
  const std::string fwd = br::forwarded(h, "{\"a\": 1}");
  EXPECT_EQ(fwd, "POST /api/bridge/a%62c?x=1 HTTP/1.1\r\nHost: 127.0.0.1:17890\r\nOrigin: \r\n"
                 "X-Tarvelo-Token: tok\r\nContent-Length: 8\r\n\r\n{\"a\": 1}");

  r.reset();
  EXPECT_FALSE(r.started());
  ASSERT_EQ(read_all(r, "GET / HTTP/1.0\r\n\r\n", 3, used), 0) << "read again after reset()";
  EXPECT_EQ(r.head().version, "HTTP/1.0");
}

br::Head head_with(const std::string& method, const bridge_rules::Headers& headers) {
  br::Head h;
  h.method = method;
  h.target = h.path = "/x";
  h.version = "HTTP/1.1";
  h.headers = headers;
  return h;
}

TEST(BridgeRequest, FramingsThatCouldBeReadTwoWaysAreRefused) {
  constexpr std::size_t CAP = 8u * 1024u * 1024u;
  struct Case {
    const char* what;
    std::string method;
    bridge_rules::Headers headers;
    int status;
    br::Framing::Kind kind;
    std::uint64_t length;
  };
  const std::vector<Case> cases = {
      {"a length", "POST", {{"Content-Length", "12"}}, 0, br::Framing::sized, 12},
      {"the same length twice", "POST", {{"Content-Length", "12"}, {"content-length", "012"}}, 0, br::Framing::sized, 12},
      {"chunks", "POST", {{"Transfer-Encoding", "chunked"}}, 0, br::Framing::chunked, 0},
      {"chunks, capitals", "POST", {{"Transfer-Encoding", "Chunked"}}, 0, br::Framing::chunked, 0},
      {"a GET without a body", "GET", {}, 0, br::Framing::none, 0},
      {"a POST with neither", "POST", {}, 411, br::Framing::none, 0},
      {"a PUT with neither", "PUT", {}, 411, br::Framing::none, 0},
      {"gzip", "POST", {{"Content-Length", "12"}, {"Content-Encoding", "gzip"}}, 415, br::Framing::none, 0},
      {"an empty Content-Encoding", "POST", {{"Content-Length", "1"}, {"Content-Encoding", ""}}, 415, br::Framing::none, 0},
      {"gzip, chunked", "POST", {{"Transfer-Encoding", "gzip, chunked"}}, 501, br::Framing::none, 0},
      {"identity", "POST", {{"Transfer-Encoding", "identity"}}, 501, br::Framing::none, 0},
      {"two Transfer-Encodings", "POST", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400, br::Framing::none, 0},
      {"both framings", "POST", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 400, br::Framing::none, 0},
      {"two lengths", "POST", {{"Content-Length", "5"}, {"Content-Length", "6"}}, 400, br::Framing::none, 0},
      {"a list of lengths", "POST", {{"Content-Length", "5, 5"}}, 400, br::Framing::none, 0},
      {"a signed length", "POST", {{"Content-Length", "+5"}}, 400, br::Framing::none, 0},
      {"an empty length", "POST", {{"Content-Length", ""}}, 400, br::Framing::none, 0},
      {"beyond the cap", "POST", {{"Content-Length", std::to_string(CAP + 1)}}, 413, br::Framing::none, 0},
      {"a huge length", "POST", {{"Content-Length", std::string(30, '9')}}, 413, br::Framing::none, 0},
      {"at the cap", "POST", {{"Content-Length", std::to_string(CAP)}}, 0, br::Framing::sized, CAP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    br::Refusal why;
    const br::Framing f = br::framing(head_with(c.method, c.headers), CAP, why);
    EXPECT_EQ(why.status, c.status) << why.message;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.length, c.length);
  }
  br::Refusal why;
  EXPECT_TRUE(br::expects_continue(head_with("POST", {{"Expect", "100-Continue"}}), why));
  EXPECT_FALSE(br::expects_continue(head_with("POST", {}), why));
  EXPECT_FALSE(why.refused());
  EXPECT_FALSE(br::expects_continue(head_with("POST", {{"Expect", "200-ok"}}), why));
  EXPECT_EQ(why.status, 417);
}

TEST(BridgeRequest, ChunksAreStrictAndBounded) {
  struct Case {
    const char* what;
    std::string bytes;
    int status;  // 0: complete; -1: waits for more
    std::string body;
  };
  const std::vector<Case> cases = {
      {"two chunks", "3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n", 0, "abc0123456789"},
      {"upper-case hex, an extension, a trailer", "A;x=1\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", 0, "0123456789"},
      {"leading zeros", "0003\r\nabc\r\n0\r\n\r\n", 0, "abc"},
      {"not ended", "3\r\nabc\r\n", -1, "abc"},
      {"a sign", "+3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"a minus", "-1\r\n", 400, ""},
      {"0x", "0x3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"a space first", " 3\r\nabc\r\n0\r\n\r\n", 400, ""},
      {"a space after", "3 \r\nabc\r\n0\r\n\r\n", 400, ""},
      {"no size", "\r\nabc\r\n", 400, ""},
      {"bare LF", "3\nabc\n0\n\n", 400, ""},
      {"no CR LF after the data", "3\r\nabcd\r\n", 400, "abc"},
      {"17 digits", "00000000000000003\r\nabc\r\n", 400, ""},
      {"a chunk beyond the cap", "401\r\n", 413, ""},
      {"chunks beyond the cap", "200\r\n" + std::string(512, 'a') + "\r\n201\r\n", 413, std::string(512, 'a')},
      {"a flood of trailer lines", "0\r\n" + lines(200) + "\r\n", 431, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (piece == 1 ? ", a byte at a time" : ""));
      br::ChunkedReader r(1024);
      std::size_t used = 0;
      // What follows a whole body is left for the next request.
      EXPECT_EQ(read_all(r, c.status == 0 ? c.bytes + "NEXT" : c.bytes, piece, used), c.status);
      EXPECT_EQ(r.body(), c.body);
      if (c.status == 0) {
        EXPECT_EQ(used, c.bytes.size());
      }
    }
  }
}

}  // namespace
}  // namespace tarvelo
