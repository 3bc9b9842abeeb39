// One TCP connection to the real program's bridge, spoken to byte by byte
// (for requests that no HTTP client would send), and what the bridge makes
// of it: its answers, and whether it ended the connection.
#pragma once

#include <optional>
#include <string>

namespace tarvelo::test {

struct Answer {
  int status = 0;
  std::string head;  // status line and headers, lower case
  std::string body;
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // All of `bytes`; false when the connection took them no more.
  bool send(const std::string& bytes);
  // The next answer (its body by Content-Length), or nothing when the
  // connection ended or nothing came within `seconds`.
  std::optional<Answer> answer(double seconds = 30);
  // True when the bridge ends the connection within `seconds` (what it
  // sends before is read away).
  bool ended_within(double seconds);

 private:
  bool more(double seconds_left);

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Sends `bytes` on a new connection; everything the bridge sends until it
// ends the connection or `seconds` pass.
std::string exchange(int port, const std::string& bytes, double seconds = 10);

}  // namespace tarvelo::test
