// A scripted HTTP/1.1 server on an ephemeral loopback port, for tests: it
// stands in for the backend, an AI provider or the update repository. It
// records every request and answers from a script: status, body, a delay
// before answering, or closing the connection without answering.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvelo::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;    // raw bytes
  bool has_body = false;  // a Content-Length or chunked body was announced
  // The value of the first header of this name (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
  // A body was announced that is more than "Content-Length: 0", which
  // WinHTTP sends with every POST that has none.
  bool announces_content() const { return has_body && header("Content-Length") != "0"; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_seconds = 0;     // wait before sending anything
  bool close_without_answer = false;  // read the request, then close the socket
  bool close_after_answer = false;    // answer (keeping the connection, by the headers), then close it
  bool hang = false;            // never answer (until the server stops)

  static Reply json(const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
  }
  static Reply text(const std::string& body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = body;
    r.content_type = "text/plain; charset=utf-8";
    return r;
  }
};

class FakeServer {
 public:
  FakeServer();  // listens at once on 127.0.0.1:<ephemeral>
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The standing answer for a method and path (query ignored). "*" matches any
  // method.
  void on(const std::string& method, const std::string& path, Reply r);
  // One-shot answers, used in order before the standing answer.
  void enqueue(const std::string& method, const std::string& path, Reply r);
  // A handler consulted when no scripted answer matches.
  void set_handler(std::function<Reply(const RecordedRequest&)> h);
  // The answer when nothing matches (default 404 {"error": "not found"}).
  void set_default(Reply r);
  // A check made before any scripted answer, as a real server refuses what it
  // will not serve: when it gives a reply, that is the answer (the request is
  // recorded, and no queued answer is used up). It runs under the server's
  // lock, so it must not call back into the server.
  void set_gate(std::function<std::optional<Reply>(const RecordedRequest&)> g);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t count(const std::string& path) const;
  void clear_requests();
  // Waits until at least n requests arrived (or the time-out passes).
  bool wait_for_requests(std::size_t n, double timeout_seconds = 10) const;
  // The connections accepted so far, and those of them it has closed.
  std::size_t connections() const;
  std::size_t closed_connections() const;

  void stop();

 private:
  void accept_loop();
  void serve(std::intptr_t socket);
  Reply pick(const RecordedRequest& req);

  std::intptr_t listen_fd_ = -1;  // a socket of the system (an int on Linux, a SOCKET on Windows)
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<std::intptr_t> open_fds_;
  std::size_t accepted_ = 0, closed_ = 0;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Reply> standing_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
  std::function<Reply(const RecordedRequest&)> handler_;
  std::function<std::optional<Reply>(const RecordedRequest&)> gate_;
  Reply default_ = Reply::json("{\"error\": \"not found\"}", 404);
};

// A loopback port on which nothing listens (connections are refused).
int refused_port();

}  // namespace tarvelo::test
