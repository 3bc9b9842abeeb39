// The portable part of the HTTP client: the process-wide time-out scale.
#include "lib/http_client.h"

#include <atomic>
#include <cctype>
#include <string>

namespace tarvelo::http {

namespace {
// Multiplier that timeout_scale() hands out; it stays 1.0 until a ScopedTimeoutScale replaces it.
// Atomic, so a reader on another thread needs no lock.
std::atomic<double> g_scale{1.0};
}

// exchange() stores the new factor and fetches the old one in a single step. Nested scopes must
// end in reverse order, or a destructor puts back a factor whose scope is already over.
ScopedTimeoutScale::ScopedTimeoutScale(double factor) : prev_(g_scale.exchange(factor)) {}
ScopedTimeoutScale::~ScopedTimeoutScale() { g_scale.store(prev_); }

double timeout_scale() { return g_scale.load(); }

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_loopback_host(const std::string& host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal, four parts.
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  // `<=` gives a trailing dot one more pass, whose empty part refuses "127.0.0.1."; an empty host
  // is refused the same way.
  while (i <= h.size()) {
    std::size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string part = h.substr(i, dot - i);
    // At most three digits reach std::stoi, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    for (char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int v = std::stoi(part);
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool secure_or_loopback(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return is_loopback_host(host);
}



}  // namespace tarvelo::http
