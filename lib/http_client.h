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
// Each failure also names its cause (Cause), finer than the class, so that
// the user can be told what went wrong and what to do about it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo::http {

enum class Cause {
  other,
  resolve,      // the host name (or the proxy's) was not found
  connect,      // no connection: refused, unreachable, the proxy failed
  tls,          // the TLS handshake or the certificate check failed
  timeout,      // a time-out ran out (while connecting, sending or awaiting)
  broken,       // the connection broke
  status,       // an HTTP error status
  bad_request,  // the URL or request cannot be used
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg, Cause cause = Cause::other) : std::runtime_error(msg), cause_(cause) {}
  Cause cause() const { return cause_; }

 private:
  Cause cause_;
};
class NotDelivered : public Error {
 public:
  using Error::Error;
};
class HttpStatus : public Error {
 public:
  // `body`: the start of the error answer's body (at most MAX_ERROR_BODY
  // bytes), which services use to say why.
  HttpStatus(int status, const std::string& msg, std::string body = "")
      : Error(msg, Cause::status), status_(status), body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  static constexpr std::size_t MAX_ERROR_BODY = 8192;

 private:
  int status_;
  std::string body_;
};
class LostAnswer : public Error {
 public:
  using Error::Error;
};
class BadRequest : public Error {
 public:
  explicit BadRequest(const std::string& msg) : Error(msg, Cause::bad_request) {}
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

// True for https addresses, and for http addresses of a loopback host
// (127.0.0.0/8, localhost, [::1]): where a secret may be sent without
// crossing a network in clear.
bool secure_or_loopback(const std::string& url);

}  // namespace tarvelo::http
