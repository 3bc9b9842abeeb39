/*
 * Speaks HTTP over a bare loopback socket. Received bytes gather in buf_ through more(), and
 * answer() cuts one head and body off its front, so answers that arrive together come out one call
 * at a time. ended_within reads past buf_ and throws the bytes away, so a later answer() cannot
 * see them. Each wait fixes its deadline once, so many small reads share one time limit.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarvelo::test {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double left_of(Clock::time_point until) { return std::chrono::duration<double>(until - Clock::now()).count(); }

}  // namespace

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; otherwise SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Answer> RawConnection::answer(double seconds) {
  const auto until = after(seconds);
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!more(left_of(until))) return std::nullopt;
  Answer a;
  a.head = buf_.substr(0, end);
  // Lower case lets the searches below match whatever case the header names came in; the values
  // are changed too.
  for (auto& ch : a.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  buf_.erase(0, end + 4);
  // "http/1.1 404 not found" gives 404; a line of another form leaves status at 0.
  std::sscanf(a.head.c_str(), "http/1.%*d %d", &a.status);
  std::size_t length = 0;
  // 17 is the length of "\r\ncontent-length:". Without that header the length stays 0, the body is
  // empty and any bytes after the head remain in buf_.
  if (auto p = a.head.find("\r\ncontent-length:"); p != std::string::npos)
    length = std::strtoull(a.head.c_str() + p + 17, nullptr, 10);
  while (buf_.size() < length)
    if (!more(left_of(until))) return std::nullopt;
  // With length 5 and "helloHTTP/1.1 ..." buffered, the body is "hello" and the rest waits for the
  // next call.
  a.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return a;
}

bool RawConnection::ended_within(double seconds) {
  const auto until = after(seconds);
  for (;;) {
    const double left = left_of(until);
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The extra millisecond keeps a remainder below 1 ms from becoming a zero time-out and a busy
    // loop. A poll without data goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as ended.
    if (n <= 0) return true;
  }
}

bool RawConnection::more(double seconds_left) {
  pollfd p{fd_, POLLIN, 0};
  if (seconds_left <= 0 || ::poll(&p, 1, static_cast<int>(seconds_left * 1000) + 1) <= 0) return false;
  char tmp[16384];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A close and an error look the same to answer(), which gives up on either.
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

std::string exchange(int port, const std::string& bytes, double seconds) {
  RawConnection c(port);
  if (!c.connected()) return "";
  // The result is ignored on purpose: the other side may answer and close before it has taken all
  // the bytes, and that answer is still collected below.
  c.send(bytes);
  std::string out;
  const auto until = after(seconds);
  for (;;) {
    const double left = left_of(until);
    pollfd p{c.fd(), POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    char tmp[16384];
    const ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tarvelo::test
