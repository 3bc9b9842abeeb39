// Connections accepted by a server, on Winsock.
//
// Winsock has no per-call "do not wait" flag: a connection is switched to
// non-blocking mode the first time it is read or written here, and stays so.
// The poller watches its armed connections with WSAPoll; a loopback datagram
// socket of its own wakes the waiting threads (to return, or to look again
// when the set of armed connections has changed).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace tarvelo::platform {

namespace {

using clk = std::chrono::steady_clock;

clk::time_point deadline_after(double seconds) {
  return clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
}

int ms_until(clk::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clk::now()).count();
  if (left < 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

void make_non_blocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

long result_of(int n) {
  if (n != SOCKET_ERROR) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? CONNECTION_WOULD_WAIT : -1;
}

}  // namespace

bool connection_wait(std::intptr_t socket, bool for_writing, double seconds) {
  const auto until = deadline_after(seconds > 0 ? seconds : 0);
  for (;;) {
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
    const int rc = ::WSAPoll(&p, 1, ms_until(until));
    if (rc > 0) return true;  // ready, ended or failed: the next read or write tells which
    if (rc == 0) return false;
    if (::WSAGetLastError() != WSAEINTR) return true;
  }
}

long connection_read(std::intptr_t socket, char* buf, std::size_t size) {
  const SOCKET s = static_cast<SOCKET>(socket);
  make_non_blocking(s);
  const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  return result_of(::recv(s, buf, want, 0));
}

long connection_write(std::intptr_t socket, const char* buf, std::size_t size) {
  const SOCKET s = static_cast<SOCKET>(socket);
  make_non_blocking(s);
  const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  return result_of(::send(s, buf, want, 0));
}

bool connection_peer_ended(std::intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int rc = ::WSAPoll(&p, 1, 0);
  if (rc <= 0) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  make_non_blocking(s);
  char byte;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  if (n != SOCKET_ERROR) return n == 0;
  return ::WSAGetLastError() != WSAEWOULDBLOCK;
}

void connection_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  const SOCKET s = static_cast<SOCKET>(socket);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((peer ? ::getpeername(s, sa, &len) : ::getsockname(s, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(a->sin6_port);
  }
}

void connection_close(std::intptr_t socket) {
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::closesocket(static_cast<SOCKET>(socket));
}

namespace {

// The armed connections live in a map under a lock. A waiting thread polls a
// copy of them beside the wake-up socket; a connection it finds ready is
// reported only if it is still armed, and is disarmed in the same step, so
// each report goes to one thread. A datagram on the wake-up socket only
// interrupts the poll (each thread takes one): what a woken thread does then
// follows the counters under the lock, so a datagram that is lost (a full
// buffer) costs at most one slice of waiting, never a wake-up.
class PollPoller : public ConnectionPoller {
 public:
  PollPoller() {
    wake_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (wake_ == INVALID_SOCKET) fail(::WSAGetLastError());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(wake_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(wake_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(wake_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int e = ::WSAGetLastError();
      ::closesocket(wake_);
      fail(e);
    }
    make_non_blocking(wake_);
  }
  ~PollPoller() override { ::closesocket(wake_); }

  void arm(std::intptr_t socket, std::uint64_t key) override {
    bool someone_waits;
    {
      std::lock_guard<std::mutex> lk(mu_);
      armed_[static_cast<SOCKET>(socket)] = key;
      someone_waits = waiters_ > 0;
    }
    if (someone_waits) interrupt();  // to look at the new set
  }

  void forget(std::intptr_t socket) override {
    std::lock_guard<std::mutex> lk(mu_);
    armed_.erase(static_cast<SOCKET>(socket));
  }

  std::optional<std::uint64_t> wait(double seconds) override {
    const bool forever = seconds < 0;
    const auto until = deadline_after(forever ? 0 : seconds);
    std::vector<WSAPOLLFD> fds;
    std::unique_lock<std::mutex> lk(mu_);
    ++waiters_;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{waiters_};
    for (;;) {
      if (wakes_ > 0) {
        --wakes_;  // one wake-up, one waiter
        return std::nullopt;
      }
      fds.clear();
      fds.push_back({wake_, POLLRDNORM, 0});
      for (const auto& [s, key] : armed_) fds.push_back({s, POLLRDNORM, 0});
      lk.unlock();
      // A slice at most, so that a set that changed while its datagram went
      // to another thread is looked at again soon.
      const int timeout = forever ? SLICE_MS : std::min(ms_until(until), SLICE_MS);
      const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout);
      if (rc > 0 && fds[0].revents != 0) {
        char one = 0;
        ::recv(wake_, &one, 1, 0);
      }
      lk.lock();
      if (rc > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          auto it = armed_.find(fds[i].fd);
          if (it == armed_.end()) continue;  // reported to another thread, or forgotten
          const std::uint64_t key = it->second;
          armed_.erase(it);
          return key;
        }
      }
      if (wakes_ > 0) continue;
      if (!forever && clk::now() >= until) return std::nullopt;
      // rc < 0: a connection was closed while being watched; look again (a
      // moment later, should the failure be of another kind).
      if (rc < 0) {
        lk.unlock();
        ::Sleep(1);
        lk.lock();
      }
    }
  }

  void wake() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++wakes_;
    }
    interrupt();
  }

 private:
  static constexpr int SLICE_MS = 250;

  [[noreturn]] static void fail(int code) {
    throw win::error("cannot watch connections", static_cast<DWORD>(code));
  }

  void interrupt() {
    const char one = 1;
    ::send(wake_, &one, 1, 0);
  }

  SOCKET wake_ = INVALID_SOCKET;
  std::mutex mu_;
  std::unordered_map<SOCKET, std::uint64_t> armed_;
  int waiters_ = 0;
  std::size_t wakes_ = 0;
};

}  // namespace

std::unique_ptr<ConnectionPoller> make_connection_poller() { return std::make_unique<PollPoller>(); }

void limit_allocator_arenas() {
  // Nothing to limit: the C runtime allocates every thread's memory from
  // the one process heap, which keeps no arena per thread.
}

}  // namespace tarvelo::platform
