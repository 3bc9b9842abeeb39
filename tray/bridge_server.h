// The bridge's HTTP server: the library's routing and answers, with requests
// read and connections served our way.
//
// Every request runs on a thread of its own, as long as it takes: a reading
// of the screen or a slow provider never holds up the others. Threads are
// not tied to connections, though. A connection that waits for its next
// request holds no thread: the idle workers wait for all of them at once, and
// the one that is woken serves the request, then hands the connection back.
// Workers start as the requests need them, up to one per core; when all are
// busy and none has finished a request for a few milliseconds (they wait for
// a provider, the desktop, a slow client), one more starts, and the extra
// ones end after half a minute without work. A burst of quick requests is so
// served a few at a time, in the order it came, instead of by hundreds of
// threads fighting for the cores.
//
// Each connection has one input buffer, read without asking the system
// first, and each answer goes to the system in one write; the connection's
// addresses are looked up once. Answers other than the page's are sent as
// they are, whatever the client accepts: on loopback the library's brotli
// took some 5 ms for a 229-byte JSON answer, a hundred times what sending it
// takes. Keep-alive follows the library's settings: its count of requests per
// connection, and its keep-alive time-out for an idle connection (the first
// request is awaited for the read time-out).
//
// What clients may hold is bounded, before any token is looked at (every
// local user can connect):
// - A request's head is read as it comes, by the idle workers like a
//   connection's first byte: a slow one holds no thread. It is bounded as
//   tray/bridge_request.h says (64 KiB, 100 header lines: 431), and it must
//   arrive whole within HEADER_DEADLINE seconds of the moment the server
//   starts waiting for it (the connection's opening, or the first byte after
//   a keep-alive wait), checked at every read, however the bytes come;
//   otherwise the connection is cut. A request whose head has arrived is not
//   bound by it: a reading of the screen or a slow provider may hold its
//   request for minutes.
// - Then the gate (set_gate) decides, on the head alone: the bridge's rules
//   and its token. A refused request is answered at once, and an
//   "Expect: 100-continue" only after the gate.
// - Only a route that reads a body (reads_body) is sent one, of at most the
//   payload cap (413 beyond, before a byte of it is read); a POST, PUT or
//   PATCH to a path without such a route is a 405, a body to any other route
//   a 413, both before the body is read. The body is read whole (chunks
//   decoded), then the library is given the request with its length.
// - Every refusal (the server's, the gate's and every answer of 400 or more)
//   says "Connection: close" and ends the connection; so does the answer to a
//   request that did not show the token, so that only the user's own
//   connections stay open.
// - At most MAX_CONNECTIONS connections are open at once. One beyond takes
//   the place of the oldest connection that never showed the token and
//   waits for a request (it is closed); when there is none, it is answered
//   503 at once and closed.
// - A second after the last request of a burst, the memory the burst freed
//   goes back to the system (also while connections stay open).
//
// The server uses the library's post-routing handler itself: set none.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tray/bridge_request.h"

namespace tarvelo::tray_app {

inline constexpr double HEADER_DEADLINE = 10;
inline constexpr int MAX_CONNECTIONS = 256;

// The headers that every answer of the bridge carries: no framing, no
// sniffing, no referrer; API answers are never stored. (The page's own
// policy joins frame-ancestors in its answer.)
inline const httplib::Headers ANSWER_HEADERS = {
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// An answer that the server writes itself (a refusal before the library
// sees the request): the status, ANSWER_HEADERS, "Connection: close" and
// the JSON error object {"error": message}.
std::string refusal_answer(int status, const std::string& message);

// Whether the client of the request that the calling thread serves has ended
// its connection: a long operation may then stop. False outside a request of
// the bridge, and while the connection is open.
bool client_left();

class BridgeServer : public httplib::Server {
 public:
  // `workers`: how many wait for requests; 0 takes the number of cores the
  // process may use (at least 2).
  explicit BridgeServer(int workers = 0);
  ~BridgeServer() override;

  // What the gate says of a request, from its head alone.
  struct Admission {
    int status = 0;        // 0: it goes on; else it is refused so
    std::string message;   // the error's text then
    bool trusted = true;   // it showed the user's token
  };
  using Gate = std::function<Admission(const bridge_request::Head&)>;
  // Without a gate every request goes on, as trusted.
  void set_gate(Gate gate) { gate_ = std::move(gate); }
  // Requests of `method` to paths that match `pattern` (as the library's
  // routes match them) may carry a body; no other request may.
  void reads_body(const std::string& method, const std::string& pattern) {
    body_routes_.emplace_back(method, std::regex(pattern));
  }

  class Hub;

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool takes_body(const std::string& method, const std::string& path) const;

  std::shared_ptr<Hub> hub_;
  Gate gate_;
  std::vector<std::pair<std::string, std::regex>> body_routes_;
};

}  // namespace tarvelo::tray_app
