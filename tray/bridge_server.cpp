#include "tray/bridge_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/json_text.h"
#include "platform/platform.h"

namespace tarvelo::tray_app {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_of(time_t sec, time_t usec) { return static_cast<double>(sec) + static_cast<double>(usec) / 1e6; }

// A connection as the server reads it and the library writes it. The server
// reads each request off it (bridge_request); the library is then handed the
// request as the server read it (replay()), and writes its answer.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(socket_t sock, double read_timeout, double write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), in_(new char[INPUT_BYTES]) {}

  // Bytes that came and are not read yet (the next request's, in part).
  bool has_buffered_input() const { return in_pos_ < in_end_; }

  enum class Refill { data, would_wait, ended };
  // When nothing is buffered, what has arrived, without waiting.
  Refill refill_now() {
    if (in_pos_ < in_end_) return Refill::data;
    if (failed_) return Refill::ended;
    in_pos_ = in_end_ = 0;
    const long n = platform::connection_read(sock_, in_.get(), INPUT_BYTES);
    if (n > 0) {
      in_end_ = static_cast<std::size_t>(n);
      return Refill::data;
    }
    if (n == platform::CONNECTION_WOULD_WAIT) return Refill::would_wait;
    failed_ = n < 0;
    return Refill::ended;
  }

  // When nothing is buffered, the next bytes, waiting up to the read
  // time-out for them: false at the end of the connection, when it failed,
  // or when nothing came. What was written is sent first, since the peer may
  // wait for it before sending more (an interim "100 Continue", for one).
  bool refill_waiting() {
    if (in_pos_ < in_end_) return true;
    if (!flush()) return false;
    for (;;) {
      switch (refill_now()) {
        case Refill::data: return true;
        case Refill::ended: return false;
        case Refill::would_wait:
          if (!platform::connection_wait(sock_, false, read_timeout_)) {
            failed_ = true;
            return false;
          }
      }
    }
  }

  // Gives the buffered bytes to a reader of bridge_request (a HeadReader, a
  // ChunkedReader): it takes what belongs to it.
  template <class Reader>
  void feed(Reader& reader) {
    in_pos_ += reader.feed(in_.get() + in_pos_, in_end_ - in_pos_);
  }
  // Up to `most` buffered bytes, appended to `out`.
  void take(std::string& out, std::size_t most) {
    const std::size_t n = std::min(most, in_end_ - in_pos_);
    out.append(in_.get() + in_pos_, n);
    in_pos_ += n;
  }

  // What the library reads next: the request as the server read it.
  void replay(std::string request) {
    replay_ = std::move(request);
    replay_pos_ = 0;
  }
  void end_replay() {
    if (replay_.capacity() > MAX_HELD_OUTPUT) std::string().swap(replay_);
    replay_.clear();
    replay_pos_ = 0;
  }

  // Before the connection is closed on a refusal: what already came is read
  // away (a little of it), so that the close does not reset the connection
  // under the answer before the client read it.
  void drain() {
    for (int i = 0; i < 32 && !failed_; ++i) {
      in_pos_ = in_end_ = 0;
      if (refill_now() != Refill::data) break;
    }
    in_pos_ = in_end_ = 0;
  }

  // Hands everything written so far to the system; false when the
  // connection failed or its peer took nothing for the write time-out.
  bool flush() {
    std::size_t done = 0;
    while (done < out_.size() && !failed_) {
      const long n = platform::connection_write(sock_, out_.data() + done, out_.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n != platform::CONNECTION_WOULD_WAIT || !platform::connection_wait(sock_, true, write_timeout_))
        failed_ = true;
    }
    out_.clear();
    if (out_.capacity() > MAX_HELD_OUTPUT) out_.shrink_to_fit();
    return !failed_;
  }

  bool is_readable() const override { return replay_pos_ < replay_.size(); }
  bool is_writable() const override { return !failed_; }

  // The library reads only the request it was handed.
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, replay_.size() - replay_pos_);
    std::memcpy(ptr, replay_.data() + replay_pos_, n);
    replay_pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (out_.size() + size > MAX_HELD_OUTPUT && !flush()) return -1;
    out_.append(ptr, size);
    if (out_.size() > MAX_HELD_OUTPUT && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    auto& cached = peer ? peer_ : local_;
    if (!cached) {
      cached.emplace();
      platform::connection_address(sock_, peer, cached->ip, cached->port);
    }
    ip = cached->ip;
    port = cached->port;
  }

  struct Address {
    std::string ip;
    int port = 0;
  };

  static constexpr std::size_t INPUT_BYTES = 8 * 1024;
  // An answer's head and body go out together up to this size; beyond it,
  // in pieces of about this size.
  static constexpr std::size_t MAX_HELD_OUTPUT = 64 * 1024;

  socket_t sock_;
  double read_timeout_, write_timeout_;
  std::unique_ptr<char[]> in_;  // left uninitialised: pages are touched only as data comes
  std::size_t in_pos_ = 0, in_end_ = 0;
  std::string out_;
  bool failed_ = false;
  mutable std::optional<Address> peer_, local_;
  std::string replay_;
  std::size_t replay_pos_ = 0;
};

const char* reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Bad Request" : "Internal Server Error";
  }
}

// While a worker has the library answer a request: set when the answer ends
// the connection (see the post-routing handler).
thread_local bool* t_answer_closes = nullptr;
// ... and the connection of that request (see client_left).
thread_local socket_t t_serving = INVALID_SOCKET;

}  // namespace

bool client_left() { return t_serving != INVALID_SOCKET && platform::connection_peer_ended(t_serving); }

std::string refusal_answer(int status, const std::string& message) {
  const std::string body = json_text::dumps(json::object({{"error", message}}));
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  for (const auto& [name, value] : ANSWER_HEADERS) out += name + ": " + value + "\r\n";
  out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n";
  if (status == 503) out += "Retry-After: 1\r\n";
  return out + "\r\n" + body;
}

class BridgeServer::Hub {
 public:
  Hub(BridgeServer& server, int workers) : server_(server), base_workers_(static_cast<std::size_t>(workers)) {}

  // A new connection, from the accepting thread.
  void add(socket_t sock) {
    std::call_once(started_, [this] { start(); });
    std::unique_lock lock(mu_);
    if (stopping_ || !poller_) {
      lock.unlock();
      platform::connection_close(sock);
      return;
    }
    if (conns_.size() >= static_cast<std::size_t>(MAX_CONNECTIONS) && !evict_locked(lock)) {
      lock.unlock();
      // One write of a small answer: the socket takes it at once, or the
      // client does not get it.
      static const std::string answer = refusal_answer(503, "Tarvelo 正忙：同时打开的连接太多，请稍后再试");
      platform::connection_write(sock, answer.data(), answer.size());
      platform::connection_close(sock);
      return;
    }
    const std::uint64_t key = next_key_++;
    auto conn = std::make_unique<Connection>(sock, key, server_);
    Connection& c = *conn;
    conns_.emplace(key, std::move(conn));
    // The first request's header is due from the opening on.
    const auto now = Clock::now();
    c.header_by = now + to_duration(HEADER_DEADLINE);
    if (!arm_locked(c, std::min(now + to_duration(c.read_timeout), c.header_by))) close_locked(lock, key);
  }

  // Ends serving: idle connections are closed, requests under way finish.
  void shutdown() {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    supervise_cv_.notify_all();
    lock.unlock();
    if (supervisor_.joinable()) supervisor_.join();
    lock.lock();
    std::vector<std::uint64_t> idle;
    for (const auto& [key, c] : conns_)
      if (!c->serving) idle.push_back(key);
    for (auto key : idle) close_locked(lock, key);
    done_cv_.wait(lock, [this] {
      for (std::size_t i = 0; poller_ && i < idle_; ++i) poller_->wake();
      return workers_ == 0;
    });
  }

 private:
  struct Connection {
    Connection(socket_t s, std::uint64_t k, BridgeServer& server)
        : sock(s),
          key(k),
          read_timeout(seconds_of(server.read_timeout_sec_, server.read_timeout_usec_)),
          strm(s, read_timeout, seconds_of(server.write_timeout_sec_, server.write_timeout_usec_)),
          left(server.keep_alive_max_count_) {}
    socket_t sock;
    std::uint64_t key;  // never used again, so a late report for a closed connection finds nothing; older ones have smaller keys
    double read_timeout;
    BufferedStream strm;
    bridge_request::HeadReader reader;  // the head of the next request, as it comes
    std::size_t left;  // requests it may still serve
    bool serving = false;
    bool trusted = false;  // a request on it showed the token
    bool kept_alive = false;  // waits for a next request: its head is due from its first byte on
    Clock::time_point deadline;  // while watched: closed when nothing came by then
    Clock::time_point header_by;  // the head being read must have come by then
  };

  // What becomes of a connection after a worker had it.
  enum class Next { more_head, idle, close };

  // While every worker is busy, how long the supervisor waits for one of
  // them to finish a request before it adds a worker; how long a worker
  // beyond the first ones stays without work; how often the watched
  // connections' deadlines are looked at.
  static constexpr auto STALL = std::chrono::milliseconds(5);
  static constexpr auto IDLE_WORKER = std::chrono::seconds(30);
  static constexpr auto SWEEP = std::chrono::seconds(1);
  // How long no request must have finished before freed memory goes back to
  // the system: once after a burst, not after each of its requests.
  static constexpr auto QUIET = std::chrono::seconds(1);

  void start() {
    try {
      auto poller = platform::make_connection_poller();
      std::lock_guard lock(mu_);
      poller_ = std::move(poller);
      supervisor_ = std::thread([this] { supervise(); });
      spawn_locked();  // the others as the requests need them
    } catch (const std::exception&) {
      // No poller, or no thread for the supervisor: add() closes what it is
      // given (only a system out of resources gets here).
      std::lock_guard lock(mu_);
      poller_.reset();
    }
  }

  // Watches the connection until `deadline`; false when it cannot be.
  bool arm_locked(Connection& c, Clock::time_point deadline) {
    c.serving = false;
    c.deadline = deadline;
    ++watched_;
    // A worker that waits for ever must now look at the time too.
    if (waiting_for_ever_ > 0) poller_->wake();
    try {
      poller_->arm(c.sock, c.key);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Closes a connection (and unlocks while the socket is closed).
  void close_locked(std::unique_lock<std::mutex>& lock, std::uint64_t key) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    std::unique_ptr<Connection> gone = std::move(it->second);
    conns_.erase(it);
    if (!gone->serving) --watched_;
    poller_->forget(gone->sock);
    lock.unlock();
    platform::connection_close(gone->sock);
    gone.reset();
    lock.lock();
  }

  // Makes room for one more connection: closes the oldest one that never
  // showed the token and waits for a request; false when there is none.
  bool evict_locked(std::unique_lock<std::mutex>& lock) {
    const Connection* oldest = nullptr;
    // (A connection being served is its worker's: its other members are
    // read only once it is back.)
    for (const auto& [key, c] : conns_)
      if (!c->serving && !c->trusted && (!oldest || key < oldest->key)) oldest = c.get();
    if (!oldest) return false;
    close_locked(lock, oldest->key);
    return true;
  }

  bool spawn_locked() {
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
      return true;
    } catch (const std::system_error&) {
      return false;  // no thread to be had: the ones there go on
    }
  }

  // How long a waiting worker may wait: until the next look at the watched
  // connections' deadlines, or for ever (negative) when none is watched.
  double wait_seconds_locked(Clock::time_point now) const {
    if (watched_ == 0) return -1;
    return std::max(0.0, std::chrono::duration<double>(next_sweep_ - now).count());
  }

  // Closes the watched connections whose deadline has passed (about once a
  // second: a connection may outlive its deadline by that much).
  void expire_locked(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + SWEEP;
    std::vector<std::uint64_t> expired;
    for (const auto& [key, c] : conns_)
      if (!c->serving && c->deadline <= now) expired.push_back(key);
    for (auto key : expired) {
      // Closing unlocks: a worker may have taken it meanwhile.
      auto it = conns_.find(key);
      if (it != conns_.end() && !it->second->serving) close_locked(lock, key);
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    auto idle_since = Clock::now();
    while (!stopping_) {
      const bool extra = workers_ > base_workers_;
      double wait = wait_seconds_locked(Clock::now());
      if (extra) {
        const double left = std::chrono::duration<double>(idle_since + IDLE_WORKER - Clock::now()).count();
        if (wait < 0 || wait > left) wait = std::max(0.0, left);
      }
      ++idle_;
      if (wait < 0) ++waiting_for_ever_;
      lock.unlock();
      const std::optional<std::uint64_t> key = poller_->wait(wait);
      lock.lock();
      --idle_;
      if (wait < 0) --waiting_for_ever_;
      if (stopping_) break;
      const auto now = Clock::now();
      expire_locked(lock, now);
      Connection* c = nullptr;
      if (key) {
        auto it = conns_.find(*key);
        if (it != conns_.end() && !it->second->serving) c = it->second.get();
      }
      if (!c) {
        if (workers_ > base_workers_ && now - idle_since >= IDLE_WORKER) break;
        continue;
      }
      c->serving = true;
      --watched_;
      if (idle_ == 0) {
        // Nobody waits for the next request now: one more worker, up to one
        // per core; beyond, the supervisor sees that the busy ones keep
        // finishing theirs.
        if (workers_ < base_workers_) {
          spawn_locked();
        } else if (!supervising_) {
          supervising_ = true;
          supervise_cv_.notify_one();
        }
      }
      lock.unlock();
      bool served = false;
      const Next next = advance(*c, served);
      lock.lock();
      if (served) {
        ++finished_;
        idle_since = Clock::now();
        // Once no request has finished for a moment, the memory they freed
        // goes back (the supervisor does it).
        release_at_ = idle_since + QUIET;
        if (!release_pending_) {
          release_pending_ = true;
          supervise_cv_.notify_one();
        }
      }
      after(lock, *c, next);
    }
    --workers_;
    done_cv_.notify_all();
  }

  // Reads what came on the connection and serves each request whose head is
  // in, with the lock not held; `served` tells whether one was.
  Next advance(Connection& c, bool& served) {
    for (;;) {
      while (!c.reader.complete()) {
        switch (c.strm.refill_now()) {
          case BufferedStream::Refill::ended: return Next::close;
          case BufferedStream::Refill::would_wait: return c.kept_alive ? Next::idle : Next::more_head;
          case BufferedStream::Refill::data: break;
        }
        const auto now = Clock::now();
        if (c.kept_alive) {
          // After a keep-alive wait, the head is due from its first byte on.
          c.kept_alive = false;
          c.header_by = now + to_duration(HEADER_DEADLINE);
        } else if (now >= c.header_by) {
          return Next::close;  // however steadily its bytes come
        }
        c.strm.feed(c.reader);
        if (c.reader.refusal().refused()) return refuse(c, c.reader.refusal());
      }
      served = true;
      const bool keep = serve(c);
      c.reader.reset();
      if (!keep) return Next::close;
      if (!c.strm.has_buffered_input()) {
        c.kept_alive = true;
        return Next::idle;
      }
      // The next request came with this one: served at once, its head due
      // from now on.
      c.header_by = Clock::now() + to_duration(HEADER_DEADLINE);
    }
  }

  // Answers a refusal of the server's own; the connection ends with it.
  Next refuse(Connection& c, const bridge_request::Refusal& why) {
    const std::string answer = refusal_answer(why.status, why.message);
    c.strm.write(answer.data(), answer.size());
    if (c.strm.flush()) c.strm.drain();
    return Next::close;
  }

  // The request whose head is in: the gate, its body, then the library's
  // routing. True when the connection may serve another.
  bool serve(Connection& c) {
    const bridge_request::Head& head = c.reader.head();
    bridge_request::Refusal why;
    const bridge_request::Framing framing = bridge_request::framing(head, server_.payload_max_length_, why);
    if (why.refused()) return refuse(c, why), false;
    Admission admission;
    if (server_.gate_) admission = server_.gate_(head);
    if (admission.trusted) c.trusted = true;
    if (admission.status != 0) return refuse(c, {admission.status, admission.message}), false;
    const bool takes_body = server_.takes_body(head.method, head.path);
    if (!takes_body && (head.method == "POST" || head.method == "PUT" || head.method == "PATCH"))
      return refuse(c, {405, "这个地址不接受这种请求方法"}), false;
    if (!takes_body && framing.has_body()) return refuse(c, {413, "这个地址不接受请求内容"}), false;
    std::string body;
    if (framing.has_body()) {
      if (bridge_request::expects_continue(head, why)) {
        static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        c.strm.write(go_on.data(), go_on.size());
      }
      if (why.refused()) return refuse(c, why), false;
      if (!read_body(c, framing, body, why)) {
        if (why.refused()) refuse(c, why);
        return false;
      }
    }
    c.strm.replay(bridge_request::forwarded(head, body));
    std::string().swap(body);
    // Without the token, the answer ends the connection.
    const bool last = c.left <= 1 || !admission.trusted;
    bool closed = false, answer_closes = false;
    t_answer_closes = &answer_closes;
    t_serving = c.sock;
    const std::function<void(httplib::Request&)> setup = [](httplib::Request& req) {
      if (req.path != "/") req.headers.erase("Accept-Encoding");
    };
    bool ok = server_.process_request(c.strm, last, closed, setup);
    t_answer_closes = nullptr;
    t_serving = INVALID_SOCKET;
    c.strm.end_replay();
    ok = c.strm.flush() && ok;
    --c.left;
    return ok && !closed && !last && !answer_closes;
  }

  // The body of the request, whole and decoded; false when the connection
  // ended or nothing came for the read time-out, or (with `why`) when it is
  // refused.
  bool read_body(Connection& c, const bridge_request::Framing& framing, std::string& body,
                 bridge_request::Refusal& why) {
    if (framing.kind == bridge_request::Framing::sized) {
      const auto length = static_cast<std::size_t>(framing.length);
      while (body.size() < length) {
        if (!c.strm.refill_waiting()) return false;
        c.strm.take(body, length - body.size());
      }
      return true;
    }
    bridge_request::ChunkedReader chunks(server_.payload_max_length_);
    while (!chunks.complete()) {
      if (!c.strm.refill_waiting()) return false;
      c.strm.feed(chunks);
      if (chunks.refusal().refused()) {
        why = chunks.refusal();
        return false;
      }
    }
    body = std::move(chunks.body());
    return true;
  }

  // The connection waits for more of its head or for its next request, or
  // is closed.
  void after(std::unique_lock<std::mutex>& lock, Connection& c, Next next) {
    const auto now = Clock::now();
    const bool open = next != Next::close && !stopping_ && server_.svr_sock_ != INVALID_SOCKET;
    const auto until = next == Next::idle ? now + to_duration(static_cast<double>(server_.keep_alive_timeout_sec_))
                                          : std::min(now + to_duration(c.read_timeout), c.header_by);
    if (open && arm_locked(c, until)) return;
    close_locked(lock, c.key);
  }

  // While every worker is busy: when none of them finished a request for
  // STALL (they wait for a provider, the desktop, a slow client), one more
  // starts, so that the next request never waits for those. And when no
  // request has finished for QUIET: the memory they freed goes back.
  void supervise() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto due = [this] { return release_pending_ && Clock::now() >= release_at_; };
      if (release_pending_)
        supervise_cv_.wait_until(lock, release_at_, [&] { return supervising_ || stopping_ || due(); });
      else
        supervise_cv_.wait(lock, [&] { return supervising_ || stopping_ || release_pending_; });
      if (stopping_) break;
      if (due()) {
        release_pending_ = false;
        lock.unlock();
        platform::release_free_memory();
        lock.lock();
        continue;
      }
      if (!supervising_) continue;
      std::uint64_t seen = finished_;
      while (supervising_ && !stopping_) {
        supervise_cv_.wait_for(lock, STALL);
        if (idle_ > 0) {
          supervising_ = false;
        } else if (finished_ == seen) {
          spawn_locked();
          supervising_ = false;
        }
        seen = finished_;
      }
    }
  }

  BridgeServer& server_;
  const std::size_t base_workers_;
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable supervise_cv_, done_cv_;
  std::unique_ptr<platform::ConnectionPoller> poller_;
  std::thread supervisor_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::uint64_t next_key_ = 1;
  std::size_t watched_ = 0;  // connections waiting for a request
  Clock::time_point next_sweep_{};
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;  // workers waiting for a request
  std::size_t waiting_for_ever_ = 0;
  std::uint64_t finished_ = 0;  // requests served
  bool supervising_ = false;
  bool stopping_ = false;
  bool release_pending_ = false;  // requests finished since memory was last released...
  Clock::time_point release_at_{};  // ...and it goes back then, unless more finish
};

namespace {

// The accepting thread hands each connection to the hub at once.
class HandToHub : public httplib::TaskQueue {
 public:
  explicit HandToHub(std::shared_ptr<BridgeServer::Hub> hub) : hub_(std::move(hub)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { hub_->shutdown(); }

 private:
  std::shared_ptr<BridgeServer::Hub> hub_;
};

}  // namespace

BridgeServer::BridgeServer(int workers) {
  hub_ = std::make_shared<Hub>(*this, workers > 0 ? workers : std::max(2, platform::usable_cores()));
  new_task_queue = [hub = hub_] { return new HandToHub(hub); };
  set_default_headers(ANSWER_HEADERS);
  // Every answer of 400 or more ends its connection: nothing more of a
  // refused request is read as a request.
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status < 400) return;
    res.headers.erase("Keep-Alive");
    if (res.get_header_value("Connection") != "close") {
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
    if (t_answer_closes) *t_answer_closes = true;
  });
}

BridgeServer::~BridgeServer() { hub_->shutdown(); }

bool BridgeServer::process_and_close_socket(socket_t sock) {
  hub_->add(sock);
  return true;
}

bool BridgeServer::takes_body(const std::string& method, const std::string& path) const {
  for (const auto& [m, pattern] : body_routes_)
    if (m == method && std::regex_match(path, pattern)) return true;
  return false;
}

}  // namespace tarvelo::tray_app
