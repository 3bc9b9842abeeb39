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

#include "platform/platform.h"

namespace tarvelo::tray_app {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_of(time_t sec, time_t usec) { return static_cast<double>(sec) + static_cast<double>(usec) / 1e6; }

// A connection as the library reads and writes it.
class BufferedStream : public httplib::Stream {
 public:
  BufferedStream(socket_t sock, double read_timeout, double write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout), in_(new char[INPUT_BYTES]) {}

  // Bytes of the next request that arrived with the last one.
  bool has_buffered_input() const { return in_pos_ < in_end_; }

  // Starts (or, with nothing, ends) the header phase of a request: no wait
  // for its bytes goes past `at`, and they are kept for head().
  void header_deadline(std::optional<Clock::time_point> at) {
    deadline_ = at;
    head_.clear();
    if (!at && head_.capacity() > MAX_HEAD) head_.shrink_to_fit();
  }
  // The request line and header lines as the library read them.
  const std::string& head() const { return head_; }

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

  bool is_readable() const override {
    if (in_pos_ < in_end_) return true;
    double wait = 0;
    return !failed_ && may_wait(wait) && platform::connection_wait(sock_, false, wait);
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 1 && in_pos_ < in_end_) {  // the library reads a request's head byte by byte
      *ptr = in_[in_pos_++];
      if (deadline_ && head_.size() < MAX_HEAD) head_ += *ptr;
      return 1;
    }
    if (in_pos_ == in_end_ && !fill()) return failed_ ? -1 : 0;
    const std::size_t n = std::min(size, in_end_ - in_pos_);
    std::memcpy(ptr, in_.get() + in_pos_, n);
    if (deadline_ && head_.size() < MAX_HEAD) head_.append(ptr, n);
    in_pos_ += n;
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
  // Refills the input buffer: false at the end of the connection, when it
  // failed, or when nothing came for the read time-out. What was written is
  // sent first, since the peer may wait for it before sending more (an
  // interim "100 Continue", for one).
  bool fill() {
    if (!flush()) return false;
    in_pos_ = in_end_ = 0;
    for (;;) {
      const long n = platform::connection_read(sock_, in_.get(), INPUT_BYTES);
      if (n > 0) {
        in_end_ = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      double wait = 0;
      if (n != platform::CONNECTION_WOULD_WAIT || !may_wait(wait) || !platform::connection_wait(sock_, false, wait)) {
        failed_ = true;
        return false;
      }
    }
  }

  // How long the next wait for input may be: the read time-out, and never
  // past the header deadline. False when that has passed.
  bool may_wait(double& seconds) const {
    seconds = read_timeout_;
    if (!deadline_) return true;
    const double left = std::chrono::duration<double>(*deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    seconds = std::min(seconds, left);
    return true;
  }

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
  // Of a request's head, what is kept for head(): the headers that matter
  // come long before.
  static constexpr std::size_t MAX_HEAD = 64 * 1024;

  socket_t sock_;
  double read_timeout_, write_timeout_;
  std::unique_ptr<char[]> in_;  // left uninitialised: pages are touched only as data comes
  std::size_t in_pos_ = 0, in_end_ = 0;
  std::string out_;
  bool failed_ = false;
  mutable std::optional<Address> peer_, local_;
  std::optional<Clock::time_point> deadline_;
  std::string head_;
};

// The library drops header lines without a value. For the headers that the
// bridge's rules look at, an empty one must still count (an empty Origin is
// refused, and a second Host must not hide behind an empty one): put them back.
void restore_empty_headers(const std::string& head, httplib::Request& req) {
  static const char* watched[] = {"host", "origin", "sec-fetch-site", "x-tarvelo-token", "content-type"};
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;  // the blank line ends the header
    const std::string line = head.substr(at, end - at);
    at = end;
    const auto colon = line.find(':');
    if (colon == std::string::npos || line.find_first_not_of(" \t", colon + 1) != std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string low;
    for (char c : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* w : watched)
      if (low == w) req.headers.emplace(name, "");
  }
}

// The answer to a connection beyond MAX_CONNECTIONS, with the headers that
// every answer of the bridge carries.
const std::string& busy_answer() {
  static const std::string answer = [] {
    const std::string body = R"({"error": "Tarvelo 正忙：同时打开的连接太多，请稍后再试"})";
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "Connection: close\r\n"
           "Retry-After: 1\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Content-Security-Policy: frame-ancestors 'none'\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Cache-Control: no-store\r\n"
           "\r\n" + body;
  }();
  return answer;
}

}  // namespace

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
    if (conns_.size() >= static_cast<std::size_t>(MAX_CONNECTIONS)) {
      lock.unlock();
      // One write of a small answer: the socket takes it at once, or the
      // client does not get it.
      const std::string& answer = busy_answer();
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
    std::uint64_t key;  // never used again, so a late report for a closed connection finds nothing
    double read_timeout;
    BufferedStream strm;
    std::size_t left;  // requests it may still serve
    bool keep = false;  // after a request: it may serve another
    bool serving = false;
    Clock::time_point deadline;  // while watched: closed when nothing came by then
    Clock::time_point header_by;  // the next request's header must have come by then
  };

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
      // After a keep-alive wait, the header is due from its first byte on.
      if (c->left != server_.keep_alive_max_count_) c->header_by = now + to_duration(HEADER_DEADLINE);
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
      // The next request may have come with this one: it is served at once,
      // its header due from now on.
      serve(*c);
      while (c->keep && c->strm.has_buffered_input()) {
        c->header_by = Clock::now() + to_duration(HEADER_DEADLINE);
        serve(*c);
      }
      lock.lock();
      ++finished_;
      idle_since = Clock::now();
      // Once no request has finished for a moment, the memory they freed
      // goes back (the supervisor does it).
      release_at_ = idle_since + QUIET;
      if (!release_pending_) {
        release_pending_ = true;
        supervise_cv_.notify_one();
      }
      after_request(lock, *c);
    }
    --workers_;
    done_cv_.notify_all();
  }

  // One request, with the lock not held.
  void serve(Connection& c) {
    bool closed = false;
    c.strm.header_deadline(c.header_by);
    bool ok = server_.serve_request(c.strm, c.left <= 1, closed);
    c.strm.header_deadline(std::nullopt);
    ok = c.strm.flush() && ok;
    --c.left;
    c.keep = ok && !closed && c.left > 0;
  }

  // The connection waits for its next request, or is closed.
  void after_request(std::unique_lock<std::mutex>& lock, Connection& c) {
    const bool keep = c.keep && !stopping_ && server_.svr_sock_ != INVALID_SOCKET;
    if (keep && arm_locked(c, Clock::now() + to_duration(static_cast<double>(server_.keep_alive_timeout_sec_))))
      return;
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
}

BridgeServer::~BridgeServer() { hub_->shutdown(); }

bool BridgeServer::process_and_close_socket(socket_t sock) {
  hub_->add(sock);
  return true;
}

bool BridgeServer::serve_request(httplib::Stream& strm, bool last, bool& closed) {
  auto& s = static_cast<BufferedStream&>(strm);
  // Called once the header is in: the body is not bound by its deadline.
  const std::function<void(httplib::Request&)> setup = [&s](httplib::Request& req) {
    restore_empty_headers(s.head(), req);
    s.header_deadline(std::nullopt);
    if (req.path != "/") req.headers.erase("Accept-Encoding");
  };
  return process_request(strm, last, closed, setup);
}

}  // namespace tarvelo::tray_app
