// The few socket calls that the tests' own servers make, for Linux and for
// the Windows build of the tests (Winsock), written once.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvelo::test::net {

#ifdef _WIN32
using socket_t = SOCKET;
inline const socket_t invalid_socket = INVALID_SOCKET;
using socklen = int;

// Winsock needs starting once per process.
inline void start() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int close_socket(socket_t s) { return ::closesocket(s); }
inline void shutdown_both(socket_t s) { ::shutdown(s, SD_BOTH); }
inline std::string last_error() { return "Winsock error " + std::to_string(::WSAGetLastError()); }
inline bool interrupted() { return ::WSAGetLastError() == WSAEINTR; }
inline long long send_some(socket_t s, const char* data, std::size_t n) {
  return ::send(s, data, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
}
inline long long recv_some(socket_t s, char* data, std::size_t n) { return ::recv(s, data, static_cast<int>(n), 0); }
// 1 when the socket can be read (or accepted on) within `ms`, 0 on time-out,
// -1 on error.
inline int wait_readable(socket_t s, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &tv);
}
#else
using socket_t = int;
inline const socket_t invalid_socket = -1;
using socklen = socklen_t;

inline void start() {}
inline int close_socket(socket_t s) { return ::close(s); }
inline void shutdown_both(socket_t s) { ::shutdown(s, SHUT_RDWR); }
inline std::string last_error() { return std::strerror(errno); }
inline bool interrupted() { return errno == EINTR; }
inline long long send_some(socket_t s, const char* data, std::size_t n) { return ::send(s, data, n, MSG_NOSIGNAL); }
inline long long recv_some(socket_t s, char* data, std::size_t n) { return ::recv(s, data, n, 0); }
inline int wait_readable(socket_t s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms);
}
#endif

inline void set_option(socket_t s, int level, int name, int value) {
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// A TCP socket bound to 127.0.0.1 on an ephemeral port (not yet listening).
// Raises std::runtime_error when it cannot be made.
socket_t bind_loopback(int& port, int receive_buffer = 0);

}  // namespace tarvelo::test::net
