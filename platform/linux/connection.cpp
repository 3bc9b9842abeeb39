// Connections accepted by a server (the bridge serves real sockets on the
// in-memory platform too, so this is part of the system layer), and the
// allocator's arenas.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/platform.h"

namespace tarvelo::platform {

// Fixes the deadline on entry, so a poll cut short by a signal resumes with only the time left.
// Zero, negative or NaN seconds poll without blocking.
bool connection_wait(std::intptr_t socket, bool for_writing, double seconds) {
  using clk = std::chrono::steady_clock;
  const auto until =
      clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  for (;;) {
    pollfd p{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    // Rounded up, since 0.4 ms cut down to 0 would report a time-out too early. Past the deadline
    // the value can be negative, which poll reads as "no limit", hence the clamp to 0 below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clk::now()).count();
    const int rc = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (rc > 0) return true;  // ready, ended or failed: the next read or write tells which
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

// Returns the bytes read, 0 once the peer has finished sending, CONNECTION_WOULD_WAIT when nothing
// is there yet, or -1. MSG_DONTWAIT keeps this call from blocking even on a blocking socket.
long connection_read(std::intptr_t socket, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? CONNECTION_WOULD_WAIT : -1;
  }
}

// May take fewer bytes than offered, so the caller goes on from the returned count. MSG_NOSIGNAL
// turns a write to a closed connection into -1 instead of a SIGPIPE, which by default ends the
// process.
long connection_write(std::intptr_t socket, const char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(socket), buf, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? CONNECTION_WOULD_WAIT : -1;
  }
}

// Peeks without consuming, so a pending byte stays for connection_read. Unread data hides an
// orderly end: if the peer sent 5 bytes and closed, this is false until they are read.
bool connection_peer_ended(std::intptr_t socket) {
  pollfd p{static_cast<int>(socket), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Leaves `ip` empty and `port` 0 when the lookup fails or the socket is neither IPv4 nor IPv6.
void connection_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int fd = static_cast<int>(socket);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

// shutdown ends the connection even if another descriptor still refers to it. The number may be
// reused after close, so the caller must drop it.
void connection_close(std::intptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);
  ::close(static_cast<int>(socket));
}

namespace {

// Reports under their keys; the wake-up event under a key no connection has.
class EpollPoller : public ConnectionPoller {
 public:
  EpollPoller() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw Error(std::string("cannot watch connections: ") + std::strerror(errno));
    // In semaphore mode each read takes 1 off the count, so three wake() calls allow three reads.
    // Non-blocking, because several waiters may see the same count and the late one must not hang
    // in read.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WAKE_KEY;
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      // Saved first, as close may overwrite errno. The destructor does not run when a constructor
      // throws, so both descriptors are closed here.
      const int e = errno;
      if (wake_ >= 0) ::close(wake_);
      ::close(epoll_);
      throw Error(std::string("cannot watch connections: ") + std::strerror(e));
    }
  }
  ~EpollPoller() override {
    ::close(wake_);
    ::close(epoll_);
  }

  // One-shot: after one report the socket stays registered but silent until armed again, so two
  // waiters don't get the same event. ENOENT means it isn't registered yet, and it is added
  // instead.
  void arm(std::intptr_t socket, std::uint64_t key) override {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = key;
    const int fd = static_cast<int>(socket);
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return;
    throw Error(std::string("cannot watch a connection: ") + std::strerror(errno));
  }

  void forget(std::intptr_t socket) override {
    epoll_event ev{};
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, static_cast<int>(socket), &ev);
  }

  // Returns the key of one ready connection, or nothing after a time-out, a wake-up or a failure,
  // which the caller cannot tell apart. Negative seconds wait without limit.
  std::optional<std::uint64_t> wait(double seconds) override {
    int timeout = -1;
    if (seconds >= 0) {
      // Rounded up, so 0.0004 s waits 1 ms rather than spinning at 0. The cap keeps the cast
      // within int.
      const double ms = std::ceil(seconds * 1000);
      timeout = ms > 1e9 ? 1'000'000'000 : static_cast<int>(ms);
    }
    epoll_event ev{};
    int n;
    do {
      n = ::epoll_wait(epoll_, &ev, 1, timeout);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    const std::uint64_t key = ev.data.u64;
    if (key == WAKE_KEY) {
      std::uint64_t one = 0;
      (void)!::read(wake_, &one, sizeof one);  // one wake-up, one waiter
      return std::nullopt;
    }
    return key;
  }

  // The count persists in the eventfd, so a wake-up sent while nobody waits is met by the next
  // wait().
  void wake() override {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  // Must not be passed to arm(): wait() would take that connection's event for a wake-up.
  static constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};
  int epoll_ = -1;
  int wake_ = -1;
};

}  // namespace

std::unique_ptr<ConnectionPoller> make_connection_poller() { return std::make_unique<EpollPoller>(); }

// Applies to the whole process: threads then share arenas, at the price of some contention for
// their locks.
void limit_allocator_arenas() {
  // glibc gives each thread that allocates an arena of its own, up to eight
  // per core, and keeps what they once held: requests served on many threads
  // would otherwise stay resident for good.
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace tarvelo::platform
