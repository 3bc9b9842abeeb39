// The HTTP(S) client on libcurl.
//
// Each request runs on an easy handle driven by a multi handle of its own, so
// that the two time-outs are ours to watch: curl's connect time-out covers
// resolving, connecting and the TLS handshake; after that the connect
// time-out bounds each pause while the request is being sent, and the read
// time-out each pause while the answer is awaited or read. Which phase a
// failure happened in decides its class: before the request was fully handed
// to the connection it was not delivered; afterwards the answer was lost.
//
// Connections are kept for the next request to the same host: the pair of
// handles, whose multi handle holds the open connections (and whose easy
// handle remembers TLS sessions), goes back to a small pool after a request
// that ended with an answer, and the next request to that scheme, host and
// port takes it (one request at a time per pair, so threads never share a
// handle). A pair whose request failed is closed with its connections. A kept
// connection that the server closed meanwhile is replaced before anything is
// sent on it; but a request that was handed over whole on a kept connection
// which then ended without a word is never sent a second time (curl would, on
// a fresh connection): the server may have acted on it, so its answer counts
// as lost, as on a fresh connection.
//
// TLS peers and host names are always verified. The proxy settings of the
// environment (http_proxy, https_proxy, no_proxy) are curl's default and are
// left alone.
#include "lib/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/text.h"

namespace tarvelo::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

using text::lower;

bool is_token(const std::string& s) {
  if (s.empty()) return false;
  static const std::string extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : s)
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string::npos) return false;
  return true;
}

bool has_line_break(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

long to_ms(double seconds) {
  double ms = seconds * timeout_scale() * 1000.0;
  if (!(ms >= 1)) return 1;  // curl reads 0 as "its default"; NaN ends up here too
  if (ms > 1e9) return 1'000'000'000L;
  return static_cast<long>(std::ceil(ms));
}

// Raises BadRequest for anything that cannot become a request; returns the
// request's origin (scheme, host and port), which its connections are kept
// under.
std::string validate(const Request& req) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw BadRequest("cannot parse URLs (out of memory)");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0);
  if (rc != CURLUE_OK)
    throw BadRequest("invalid URL '" + req.url + "': " + curl_url_strerror(rc));
  char* scheme = nullptr;
  std::string s;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    s = lower(scheme);
    curl_free(scheme);
  }
  if (s != "http" && s != "https")
    throw BadRequest("invalid URL '" + req.url + "': only http and https are supported");
  char* host = nullptr;
  bool host_ok = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  std::string origin = s + "://" + (host_ok ? lower(host) : "");
  if (host) curl_free(host);
  if (!host_ok) throw BadRequest("invalid URL '" + req.url + "': no host");
  if (!is_token(req.method)) throw BadRequest("invalid HTTP method '" + req.method + "'");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) throw BadRequest("invalid header name '" + name + "'");
    if (has_line_break(value)) throw BadRequest("invalid value for header '" + name + "'");
  }
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
    origin += ":" + std::string(port);
    curl_free(port);
  }
  return origin;
}

// ------------------------------------------------------------ kept connections

// An easy handle in a multi handle of its own; the multi handle keeps the
// connections that its requests opened.
struct Channel {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::string origin;
  Clock::time_point idle_since;
};

// The pairs waiting for their next request, the most recently used last.
class ChannelPool {
 public:
  // A pair for a request to `origin`: one that served it before, or a new one.
  std::unique_ptr<Channel> take(const std::string& origin) {
    std::unique_ptr<Channel> found;
    std::vector<std::unique_ptr<Channel>> stale;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - (*it)->idle_since > MAX_IDLE) {
          stale.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it)
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle_.erase(std::next(it).base());
          break;
        }
    }
    if (found) return found;
    auto ch = std::make_unique<Channel>();
    ch->easy.reset(curl_easy_init());
    ch->multi.reset(curl_multi_init());
    if (!ch->easy || !ch->multi) throw NotDelivered("cannot start an HTTP transfer (out of memory)");
    // One request at a time: a kept connection or two is enough.
    curl_multi_setopt(ch->multi.get(), CURLMOPT_MAXCONNECTS, 2L);
    ch->origin = origin;
    return ch;
  }

  // Keeps a pair whose request ended with an answer.
  void give_back(std::unique_ptr<Channel> ch) {
    std::unique_ptr<Channel> dropped;
    ch->idle_since = Clock::now();
    std::lock_guard lock(mu_);
    const auto same = std::count_if(idle_.begin(), idle_.end(),
                                    [&](const auto& c) { return c->origin == ch->origin; });
    if (static_cast<std::size_t>(same) >= MAX_PER_ORIGIN) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->origin == ch->origin; });
      dropped = std::move(*oldest);
      idle_.erase(oldest);
    } else if (idle_.size() >= MAX_KEPT) {
      dropped = std::move(idle_.front());
      idle_.pop_front();
    }
    idle_.push_back(std::move(ch));
  }

 private:
  // Enough for the backend, a provider and the update repository, with a
  // few requests to each at once; what waits longer than a minute goes.
  static constexpr std::size_t MAX_PER_ORIGIN = 4;
  static constexpr std::size_t MAX_KEPT = 8;
  static constexpr auto MAX_IDLE = std::chrono::seconds(60);

  std::mutex mu_;
  std::deque<std::unique_ptr<Channel>> idle_;
};

// Never destroyed: the process's end closes what it still keeps, after the
// TLS library may be gone.
ChannelPool& pool() {
  static ChannelPool* p = new ChannelPool();
  return *p;
}

struct Transfer {
  std::size_t body_size = 0;
  bool headers_sent = false;
  std::size_t data_out = 0;
  bool any_in = false;
  bool hop_in = false;  // anything came back since the request last went out
  bool resend_refused = false;
  Clock::time_point last_activity;
  Response resp;
  std::string reason;

  bool sent_fully() const { return headers_sent && data_out >= body_size; }
};

bool is_tunnel_request(const char* data, size_t size) {
  static const std::string connect = "CONNECT ";
  return size >= connect.size() && std::string(data, connect.size()) == connect;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto* t = static_cast<Transfer*>(p);
  switch (type) {
    case CURLINFO_HEADER_OUT:
      // A proxy's CONNECT is still part of connecting: the request itself
      // has not left yet.
      if (!is_tunnel_request(data, size)) {
        t->headers_sent = true;
        t->hop_in = false;
      }
      t->last_activity = Clock::now();
      break;
    case CURLINFO_DATA_OUT:
      t->data_out += size;
      t->last_activity = Clock::now();
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN:
      t->any_in = true;
      t->hop_in = true;
      t->last_activity = Clock::now();
      break;
    default:
      break;
  }
  return 0;
}

// Called for each new connection. After the request went out on a kept
// connection that then ended with nothing back, curl opens a new one to send
// it again: refused when the request had been handed over whole (see the top
// of this file); otherwise it starts from the beginning again.
int on_socket(void* p, curl_socket_t, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->headers_sent || t->hop_in) return CURL_SOCKOPT_OK;
  if (t->sent_fully()) {
    t->resend_refused = true;
    return CURL_SOCKOPT_ERROR;
  }
  t->headers_sent = false;
  t->data_out = 0;
  return CURL_SOCKOPT_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): start afresh.
    t->resp.headers.clear();
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    t->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
  } else if (auto c = line.find(':'); c != std::string::npos) {
    std::string v = line.substr(c + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    t->resp.headers.emplace_back(line.substr(0, c), v);
  }
  return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  t->resp.body.append(data, size * n);
  return size * n;
}

bool has_header(const Request& req, const char* name) {
  std::string n = lower(name);
  for (const auto& h : req.headers)
    if (lower(h.first) == n) return true;
  return false;
}

Cause cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Cause::resolve;
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return Cause::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Cause::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::timeout;
    default:
      return Cause::broken;
  }
}

// Failures that always happen before a request reaches the server, whatever
// was sent on an earlier hop of a redirect.
bool is_connect_failure(CURLcode rc) {
  const Cause c = cause_of(rc);
  return c == Cause::resolve || c == Cause::connect || c == Cause::tls;
}

}  // namespace

Response send(const Request& req) {
  const std::string origin = validate(req);
  global_init();

  // The pair goes back to the pool only when the request ended with an
  // answer (see `kept` below); on every other way out it is closed.
  std::unique_ptr<Channel> channel = pool().take(origin);
  CURL* h = channel->easy.get();
  CURLM* multi = channel->multi.get();
  curl_easy_reset(h);
  bool kept = false;
  struct GiveBack {
    std::unique_ptr<Channel>& channel;
    bool& kept;
    ~GiveBack() {
      if (!kept) return;
      curl_easy_reset(channel->easy.get());  // nothing of this request stays pointed at
      pool().give_back(std::move(channel));
    }
  } give_back{channel, kept};

  Transfer t;
  t.body_size = req.body ? req.body->size() : 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds on_debug only
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  // A kept connection serves again only within 2 s of its last use (curl
  // counts whole seconds beyond this one): servers close idle connections
  // after a few seconds (2 s is the shortest common default), and a request
  // that crossed the server's close on the way would be lost.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 1L);

  // The headers exactly as given: curl's own defaults are switched off.
  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) {
    curl_slist* n = curl_slist_append(raw, line.c_str());
    if (!n) throw NotDelivered("cannot build the request headers (out of memory)");
    raw = n;
  };
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  try {
    for (const auto& [name, value] : req.headers)
      add(value.empty() ? name + ";" : name + ": " + value);
    if (!has_header(req, "Accept")) add("Accept:");
    if (!has_header(req, "Expect")) add("Expect:");
    if (!has_header(req, "Content-Type")) add("Content-Type:");
  } catch (...) {
    curl_slist_free_all(raw);
    throw;
  }
  header_list.reset(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw);

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !req.body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    // A method without a body (a POST included): no Content-Length at all.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const auto send_pause = std::chrono::milliseconds(to_ms(req.connect_timeout));
  const auto read_pause = std::chrono::milliseconds(to_ms(req.read_timeout));

  curl_multi_add_handle(multi, h);
  t.last_activity = Clock::now();
  enum class Abort { none, sending, awaiting } abort = Abort::none;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, h);
      throw NotDelivered(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
    }
    if (running == 0) break;
    auto now = Clock::now();
    Clock::time_point deadline;
    bool watched = false;
    if (t.sent_fully()) {
      deadline = t.last_activity + read_pause;
      watched = true;
      if (now >= deadline) {
        abort = Abort::awaiting;
        break;
      }
    } else if (t.headers_sent) {
      deadline = t.last_activity + send_pause;
      watched = true;
      if (now >= deadline) {
        abort = Abort::sending;
        break;
      }
    }
    long wait_ms = 1000;
    if (watched) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      wait_ms = std::clamp<long>(static_cast<long>(left), 1, 1000);
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  CURLcode rc = CURLE_OK;
  if (abort == Abort::none) {
    int left = 0;
    bool found = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        found = true;
      }
    }
    if (!found) rc = CURLE_RECV_ERROR;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, h);

  if (abort == Abort::awaiting)
    throw LostAnswer("timed out waiting for the answer from " + req.url, Cause::timeout);
  if (abort == Abort::sending)
    throw NotDelivered("timed out while sending the request to " + req.url, Cause::timeout);

  if (t.resend_refused)
    throw LostAnswer("answer from " + req.url + " lost: the connection ended without an answer");
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (is_connect_failure(rc) || !t.sent_fully())
      throw NotDelivered("request to " + req.url + " not delivered: " + detail, cause_of(rc));
    throw LostAnswer("answer from " + req.url + " lost: " + detail,
                     rc == CURLE_OPERATION_TIMEDOUT ? Cause::timeout : Cause::broken);
  }

  t.resp.status = static_cast<int>(status);
  kept = true;  // a whole answer: its connection may serve the next request
  if (status >= 400) {
    std::string msg = "HTTP " + std::to_string(status);
    if (!t.reason.empty()) msg += " " + t.reason;
    throw HttpStatus(static_cast<int>(status), msg + " for url: " + req.url,
                     t.resp.body.substr(0, HttpStatus::MAX_ERROR_BODY));
  }
  return std::move(t.resp);
}

}  // namespace tarvelo::http
