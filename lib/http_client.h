// The HTTP(S) client interface. Its implementation is per OS
// (platform/linux/http_client.cpp on libcurl). TLS is always verified and the
// system's proxy settings are honoured.
//
// Failures are classified, because the circuit breakers count some of them:
//   NotDelivered  - resolve, connect, TLS, time-out while connecting or
//                   sending, connection broken while sending
//   HttpStatus    - the server answered with a status >= 400 (status kept)
//   LostAnswer    - time-out or broken connection while awaiting or reading
//                   the answer
//   BadRequest    - a URL (or request) that cannot be used; raised before
//                   anything is sent
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo::http {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class NotDelivered : public Error {
 public:
  using Error::Error;
};
class HttpStatus : public Error {
 public:
  HttpStatus(int status, const std::string& msg) : Error(msg), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};
class LostAnswer : public Error {
 public:
  using Error::Error;
};
class BadRequest : public Error {
 public:
  using Error::Error;
};

// True for the two classes that a breaker counts.
inline bool is_counted_failure(const std::exception& e) {
  return dynamic_cast<const NotDelivered*>(&e) != nullptr ||
         dynamic_cast<const HttpStatus*>(&e) != nullptr;
}

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // none: no body at all
  double connect_timeout = 15;  // seconds, for connecting and sending
  double read_timeout = 15;     // seconds, for each wait for data of the answer
  bool follow_redirects = true;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // bytes
};

// Sends the request and reads the whole answer. A status >= 400 raises
// HttpStatus (the body of such an answer is not read further).
Response send(const Request& req);

// Scales every time-out of send() by `factor` while it lives (tests use it to
// make a 60 s time-out take milliseconds). Process-wide.
class ScopedTimeoutScale {
 public:
  explicit ScopedTimeoutScale(double factor);
  ~ScopedTimeoutScale();
  ScopedTimeoutScale(const ScopedTimeoutScale&) = delete;
  ScopedTimeoutScale& operator=(const ScopedTimeoutScale&) = delete;

 private:
  double prev_;
};
double timeout_scale();

}  // namespace tarvelo::http
