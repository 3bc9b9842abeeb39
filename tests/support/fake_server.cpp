/*
 * Answers HTTP/1.1 on loopback from a script, with one thread accepting connections and a further
 * thread for each accepted one. A connection thread parses a request, records it, wakes whoever
 * waits for requests, then picks a reply and writes it, and goes round again while the connection
 * is kept. Scripts, records and the list of open sockets are shared under one mutex, while the
 * stop flag is atomic. Waits for input and delays run in short slices that look at this flag, so
 * stopping can join the threads soon.
 */
#include "tests/support/fake_server.h"

#include "tests/support/program.h"
#include "tests/support/sockets.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tarvelo::test {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

using net::socket_t;

// A socket may take only part of the data, so off advances by what went out and the rest is tried
// again. Empty data counts as sent.
bool send_all(socket_t fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    long long n = net::send_some(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      if (n < 0 && net::interrupted()) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more bytes into buf; false on EOF/error or when stopping.
bool read_more(socket_t fd, std::string& buf, const std::atomic<bool>& stopping) {
  char tmp[65536];
  while (!stopping) {
    // Waits at most 100 ms at a time, so that a silent client cannot keep the thread from seeing
    // the stop flag; 0 means the slice passed with nothing to read.
    int r = net::wait_readable(fd, 100);
    if (r < 0 && net::interrupted()) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    long long n = net::recv_some(fd, tmp, sizeof tmp);
    if (n < 0 && net::interrupted()) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// An unlisted status still makes a valid line: 429 goes out as "429 Status", and clients go by the
// number.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return std::nullopt;
}

FakeServer::FakeServer() {
  socket_t s = net::bind_loopback(port_);
  if (::listen(s, 128) != 0) {
    // The error text is taken before the close, which could overwrite it. The socket is closed by
    // hand because the destructor does not run when a constructor throws.
    std::string why = net::last_error();
    net::close_socket(s);
    throw std::runtime_error("listen: " + why);
  }
  // Set before the thread starts, since accept_loop reads it once at its beginning. The socket
  // already listens, so a client may connect as soon as the constructor returns.
  listen_fd_ = static_cast<std::intptr_t>(s);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() { stop(); }

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  // A later call for the same method and path replaces the earlier answer, whereas enqueue adds
  // up.
  standing_[{method, path}] = std::move(r);
}

void FakeServer::enqueue(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  queued_[{method, path}].push_back(std::move(r));
}

void FakeServer::set_handler(std::function<Reply(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(h);
}

void FakeServer::set_gate(std::function<std::optional<Reply>(const RecordedRequest&)> g) {
  std::lock_guard<std::mutex> lk(mu_);
  gate_ = std::move(g);
}

void FakeServer::set_default(Reply r) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = std::move(r);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeServer::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServer::count(const std::string& path) const { return requests_to(path).size(); }

void FakeServer::clear_requests() {
  std::lock_guard<std::mutex> g(mu_);
  requests_.clear();
}

// Counts the requests now on record, whatever their path, so clear_requests starts the count
// again. With n = 0 it returns true at once.
bool FakeServer::wait_for_requests(std::size_t n, double timeout_seconds) const {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(timeout_seconds),
                      [&] { return requests_.size() >= n; });
}

std::size_t FakeServer::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

std::size_t FakeServer::closed_connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

void FakeServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  // The acceptor is woken by the shutdown (or its next look at the flag) and
  // has ended before the socket is closed: closed first, its number could be
  // handed to a new listener of the process at once (the program under test
  // retrying for the port), and the acceptor would then wait in that one's
  // accept for ever.
  if (listen_fd_ != -1) net::shutdown_both(static_cast<socket_t>(listen_fd_));
  // Once the acceptor has ended, no connection or worker can be added, and the lists below are
  // complete.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ != -1) {
    net::close_socket(static_cast<socket_t>(listen_fd_));
    listen_fd_ = -1;
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Shut down but not closed: this wakes a worker blocked on the socket, and the worker remains
    // the one that closes it.
    for (std::intptr_t fd : open_fds_) net::shutdown_both(static_cast<socket_t>(fd));
    // The threads are moved out so that they can be joined without the lock; each worker takes mu_
    // on its way out, and joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

void FakeServer::accept_loop() {
  const socket_t listener = static_cast<socket_t>(listen_fd_);
  while (!stopping_) {
    int r = net::wait_readable(listener, 100);
    if (r <= 0) continue;
    socket_t s = ::accept(listener, nullptr, nullptr);
    if (s == net::invalid_socket) continue;
    // Sends small answers at once instead of letting the system hold them back to fill a packet.
    net::set_option(s, IPPROTO_TCP, TCP_NODELAY, 1);
    const auto fd = static_cast<std::intptr_t>(s);
    // Held to the end of the round, so the count, the socket list and the worker list change
    // together as stop and the new worker see them.
    std::lock_guard<std::mutex> g(mu_);
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// The order is gate, queued answers, standing answers, handler, default, and within the two
// scripted kinds the exact method goes before "*". So a queued "*" answer for /a is used before a
// standing GET /a.
Reply FakeServer::pick(const RecordedRequest& req) {
  std::lock_guard<std::mutex> g(mu_);
  if (gate_) {
    if (std::optional<Reply> refused = gate_(req)) return *refused;
  }
  for (const std::string& m : {req.method, std::string("*")}) {
    auto q = queued_.find({m, req.path});
    if (q != queued_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
  }
  for (const std::string& m : {req.method, std::string("*")}) {
    auto s = standing_.find({m, req.path});
    if (s != standing_.end()) return s->second;
  }
  if (handler_) {
    // Copied under the lock, so that a set_handler during the call cannot destroy the function
    // that is running.
    auto h = handler_;
    // The handler runs without the lock so that it may call back into us.
    mu_.unlock();
    Reply r;
    try {
      r = h(req);
    } catch (...) {
      // The guard unlocks mu_ when it goes out of scope, so the mutex must be held again on this
      // path too.
      mu_.lock();
      throw;
    }
    mu_.lock();
    return r;
  }
  return default_;
}

void FakeServer::serve(std::intptr_t handle) {
  const socket_t fd = static_cast<socket_t>(handle);
  // Lives as long as the connection: bytes read beyond one request stay here and begin the next.
  std::string buf;
  bool keep = true;
  while (keep && !stopping_) {
    // Request head.
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(fd, buf, stopping_)) goto done;
    {
      RecordedRequest req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      // Split at the first and last space: in "GET /a?b=1 HTTP/1.1" these are at 3 and 10, giving
      // the 6 characters "/a?b=1" as target and "/a" as path.
      std::size_t sp1 = request_line.find(' ');
      std::size_t sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      req.path = req.target.substr(0, req.target.find('?'));
      // Without a line end the head is the request line alone, and the header loop is skipped.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        std::size_t c = line.find(':');
        if (c != std::string::npos) {
          std::string v = line.substr(c + 1);
          v.erase(0, v.find_first_not_of(" \t"));
          req.headers.emplace_back(line.substr(0, c), v);
        }
        pos = e + 2;
      }
      // What the client library adds or places on its own is evened out, so
      // that the tests see the headers the caller chose, in the caller's
      // order: "Connection: Keep-Alive" only says what HTTP/1.1 does anyway
      // (WinHTTP sends it with every request) and is not recorded; Host is
      // recorded first, where curl puts it (WinHTTP puts it after the
      // caller's headers).
      std::erase_if(req.headers, [](const auto& h) {
        return lower(h.first) == "connection" && lower(h.second) == "keep-alive";
      });
      std::stable_partition(req.headers.begin(), req.headers.end(),
                            [](const auto& h) { return lower(h.first) == "host"; });
      // Body.
      auto cl = req.header("Content-Length");
      auto te = req.header("Transfer-Encoding");
      // A client that sends this header may hold its body back until the interim answer comes, so
      // it goes out before the body is read.
      if (auto ex = req.header("Expect"); ex && lower(*ex) == "100-continue")
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      if (cl) {
        // Set for a length of 0 as well; announces_content tells the two apart.
        req.has_body = true;
        std::size_t n = std::stoul(*cl);
        while (buf.size() < n)
          if (!read_more(fd, buf, stopping_)) goto done;
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (te && lower(*te).find("chunked") != std::string::npos) {
        req.has_body = true;
        for (;;) {
          std::size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos)
            if (!read_more(fd, buf, stopping_)) goto done;
          // The size is hexadecimal: "1a" is 26, so 28 bytes are awaited, the data and its line
          // end. Parsing stops at a ";", which leaves chunk extensions out.
          std::size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
          buf.erase(0, le + 2);
          while (buf.size() < n + 2)
            if (!read_more(fd, buf, stopping_)) goto done;
          req.body += buf.substr(0, n);
          buf.erase(0, n + 2);
          // The chunk of size 0 ends the body; its closing empty line has been removed by now.
          if (n == 0) break;
        }
      }
      if (auto c = req.header("Connection"); c && lower(*c) == "close") keep = false;

      Reply reply;
      {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the reply is picked, so a test can wait for a request whose answer is
        // delayed or never comes, and a handler finds its own request on record.
        requests_.push_back(req);
      }
      cv_.notify_all();
      try {
        reply = pick(req);
      } catch (const std::exception& e) {
        // An exception from the gate or handler becomes a 500 with its message, which the test can
        // read, instead of ending the process from this thread.
        reply = Reply::text(e.what(), 500);
      }
      if (reply.delay_seconds > 0) {
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration<double>(reply.delay_seconds);
        while (!stopping_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (reply.hang) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        goto done;
      }
      if (reply.close_without_answer) goto done;
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      bool has_ct = false;
      for (const auto& [k, v] : reply.headers) {
        if (lower(k) == "content-type") has_ct = true;
        out += k + ": " + v + "\r\n";
      }
      if (!has_ct && !reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
      // A HEAD answer states the length of the body it leaves out, as HTTP allows.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (!keep) out += "Connection: close\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += reply.body;
      if (!send_all(fd, out)) goto done;
      // No "Connection: close" was announced for this, so the client may still take the connection
      // for reusable.
      if (reply.close_after_answer) goto done;
    }
  }
done:
  net::shutdown_both(fd);
  {
    // The socket leaves the list and is closed under one lock, so stop cannot shut down a number
    // that the system has since given to another socket.
    std::lock_guard<std::mutex> g(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), handle), open_fds_.end());
    net::close_socket(fd);
    ++closed_;
  }
}

int refused_port() {
  // Bound a moment ago and closed again, never listening: nothing answers there.
  return free_port();
}

}  // namespace tarvelo::test
