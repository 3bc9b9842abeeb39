// The bridge's HTTP server: the library's routing, parsing and answers, with
// connections served our way.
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
// What clients may hold is bounded:
// - A request's header (request line and header lines) must arrive whole
//   within HEADER_DEADLINE seconds of the moment the server starts waiting for
//   it (the connection's opening, or the first byte after a keep-alive wait),
//   however slowly its bytes trickle in; otherwise the connection is cut. A
//   request whose header has arrived is not bound by it: a reading of the
//   screen or a slow provider may hold its request for minutes.
// - At most MAX_CONNECTIONS connections are open at once; one beyond is
//   answered 503 at once and closed.
// - A second after the last request of a burst, the memory the burst freed
//   goes back to the system (also while connections stay open).
#pragma once

#include <httplib.h>

#include <memory>

namespace tarvelo::tray_app {

inline constexpr double HEADER_DEADLINE = 10;
inline constexpr int MAX_CONNECTIONS = 256;

class BridgeServer : public httplib::Server {
 public:
  // `workers`: how many wait for requests; 0 takes the number of cores the
  // process may use (at least 2).
  explicit BridgeServer(int workers = 0);
  ~BridgeServer() override;

  class Hub;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // One request on a connection (the library's own request handling).
  bool serve_request(httplib::Stream& strm, bool last, bool& closed);

  std::shared_ptr<Hub> hub_;
};

}  // namespace tarvelo::tray_app
