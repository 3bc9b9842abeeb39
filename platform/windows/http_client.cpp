// The HTTP(S) client on WinHTTP.
//
// One WinHTTP session for the process, so connections to a server are kept
// alive and used again (WinHTTP pools them per session). Each request sets
// its own proxy and time-outs:
//
// - the proxy: the environment's http_proxy / https_proxy / all_proxy with
//   no_proxy, when set (as curl and git read them on Windows too); else the
//   user's system settings (Settings > Network > Proxy, the same as the
//   browser's): automatic detection (WPAD) and a set-up script first, then a
//   named proxy with its list of exceptions; loopback addresses never go
//   through a system proxy. Else none.
// - the time-outs: resolving, connecting, the TLS handshake and a proxy's
//   tunnel are bounded by the connect time-out, and so is each pause while
//   the request is being sent; once it is sent, the read time-out bounds the
//   wait for the answer's head and each wait for more of its body.
//
// Certificates are checked by WinHTTP against the system's store, host names
// included; nothing here relaxes that. Which phase a failure happened in
// decides its class: before the request was fully handed to the connection
// it was not delivered; afterwards the answer was lost (but a failure to
// resolve, connect or shake hands, also on a redirect, is never a lost
// answer).
#include "lib/http_client.h"

#include "platform/windows/text.h"

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/text.h"

namespace tarvelo::http {

namespace win = platform::win;

namespace {

using text::lower;

struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET x) : h(x) {}
  ~InternetHandle() {
    if (h) ::WinHttpCloseHandle(h);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
};

// ---------------------------------------------------------------- the URL

struct Url {
  bool https = false;
  std::string host;  // without brackets for an IPv6 literal
  int port = 0;
  bool port_given = false;  // named in the URL
  std::string target;  // path and query, as sent
};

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

// Raises BadRequest for anything that cannot become a request.
Url parse_url(const std::string& url) {
  auto bad = [&url](const std::string& why) { return BadRequest("invalid URL '" + url + "': " + why); };
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) throw bad("it holds a space or a control character");
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0) throw bad("no scheme");
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") throw bad("only http and https are supported");
  Url u;
  u.https = scheme == "https";
  const std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  if (authority.find('@') != std::string::npos) throw bad("user names in addresses are not supported");
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) throw bad("unclosed IPv6 address");
    u.host = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw bad("text after the IPv6 address");
      port_text = rest.substr(1);
    }
  } else {
    const auto c = authority.rfind(':');
    u.host = authority.substr(0, c);
    if (c != std::string::npos) port_text = authority.substr(c + 1);
  }
  if (u.host.empty()) throw bad("no host");
  for (unsigned char c : u.host)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':' || c >= 0x80)) throw bad("invalid host");
  u.port = u.https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) {
          return std::isdigit(c);
        }))
      throw bad("invalid port");
    u.port = std::stoi(port_text);
    u.port_given = true;
    if (u.port < 1 || u.port > 65535) throw bad("invalid port");
  }
  std::string rest = url.substr(end);
  rest = rest.substr(0, rest.find('#'));  // the fragment stays with the client
  if (rest.empty() || rest[0] == '?') rest = "/" + rest;
  // Bytes beyond ASCII go out percent-encoded, as a browser sends them.
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : rest) {
    if (c >= 0x80) {
      u.target += '%';
      u.target += hex[c >> 4];
      u.target += hex[c & 15];
    } else {
      u.target += static_cast<char>(c);
    }
  }
  return u;
}

void validate_request(const Request& req) {
  if (!is_token(req.method)) throw BadRequest("invalid HTTP method '" + req.method + "'");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name)) throw BadRequest("invalid header name '" + name + "'");
    if (has_line_break(value)) throw BadRequest("invalid value for header '" + name + "'");
  }
}

// ---------------------------------------------------------------- the proxy

bool is_loopback(const std::string& host) {
  const std::string h = lower(host);
  return h == "localhost" || h.rfind("127.", 0) == 0 || h == "::1" ||
         (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0);
}

std::optional<std::string> env_value(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = platform::env(n); v && !v->empty()) return v;
  return std::nullopt;
}

// no_proxy: comma-separated host names (a leading dot or none: the name and
// its subdomains), "*" for every host.
bool exempt_by_no_proxy(const std::string& host) {
  auto list = env_value({"no_proxy", "NO_PROXY"});
  if (!list) return false;
  const std::string h = lower(host);
  for (std::string entry : text::split(*list, ',')) {
    entry = lower(text::trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry[0] == '.') entry.erase(0, 1);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size() - 1, entry.size() + 1, "." + entry) == 0)
      return true;
  }
  return false;
}

// "http://host:port/", "host:port": the host and port WinHTTP wants.
std::wstring proxy_of_url(const std::string& value) {
  std::string v = value;
  if (auto s = v.find("://"); s != std::string::npos) v = v.substr(s + 3);
  if (auto at = v.rfind('@'); at != std::string::npos) v = v.substr(at + 1);
  if (auto slash = v.find('/'); slash != std::string::npos) v.resize(slash);
  return win::wide(v);
}

struct ProxyChoice {
  bool use = false;
  std::wstring proxy;   // WinHTTP's proxy list
  std::wstring bypass;  // and its exceptions
};

// The system's automatic detection is asked once per address kind; when it
// finds no set-up, it is asked again only after a while (detection may take
// seconds on a network without one).
std::mutex g_auto_mu;
std::chrono::steady_clock::time_point g_auto_failed_until{};

HINTERNET session(const ProxyChoice& proxy);

ProxyChoice system_proxy(const std::string& url, const Url& u) {
  ProxyChoice choice;
  if (is_loopback(u.host)) return choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
    struct Free {
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& c;
      ~Free() {
        if (c.lpszAutoConfigUrl) ::GlobalFree(c.lpszAutoConfigUrl);
        if (c.lpszProxy) ::GlobalFree(c.lpszProxy);
        if (c.lpszProxyBypass) ::GlobalFree(c.lpszProxyBypass);
      }
    } free_ie{ie};
    bool try_auto = ie.fAutoDetect || ie.lpszAutoConfigUrl;
    {
      std::lock_guard<std::mutex> lk(g_auto_mu);
      if (!ie.lpszAutoConfigUrl && std::chrono::steady_clock::now() < g_auto_failed_until) try_auto = false;
    }
    if (try_auto) {
      WINHTTP_AUTOPROXY_OPTIONS opts{};
      if (ie.lpszAutoConfigUrl) {
        opts.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        opts.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
      } else {
        opts.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      opts.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      const std::wstring wurl = win::wide(url);
      if (::WinHttpGetProxyForUrl(session(ProxyChoice{}), wurl.c_str(), &opts, &info)) {
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy) {
          choice.use = true;
          choice.proxy = info.lpszProxy;
          if (info.lpszProxyBypass) choice.bypass = info.lpszProxyBypass;
        }
        if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
        return choice;
      }
      if (!ie.lpszAutoConfigUrl) {
        std::lock_guard<std::mutex> lk(g_auto_mu);
        g_auto_failed_until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
      }
    }
    if (ie.lpszProxy && *ie.lpszProxy) {
      choice.use = true;
      choice.proxy = ie.lpszProxy;
      if (ie.lpszProxyBypass) choice.bypass = ie.lpszProxyBypass;
      return choice;
    }
  }
  // The machine-wide setting (netsh winhttp set proxy).
  WINHTTP_PROXY_INFO machine{};
  if (::WinHttpGetDefaultProxyConfiguration(&machine)) {
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.lpszProxy) {
      choice.use = true;
      choice.proxy = machine.lpszProxy;
      if (machine.lpszProxyBypass) choice.bypass = machine.lpszProxyBypass;
    }
    if (machine.lpszProxy) ::GlobalFree(machine.lpszProxy);
    if (machine.lpszProxyBypass) ::GlobalFree(machine.lpszProxyBypass);
  }
  return choice;
}

ProxyChoice choose_proxy(const std::string& url, const Url& u) {
  auto from_env = u.https ? env_value({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                          : env_value({"http_proxy", "all_proxy", "ALL_PROXY"});
  if (from_env) {
    ProxyChoice choice;
    if (exempt_by_no_proxy(u.host)) return choice;
    choice.use = true;
    choice.proxy = proxy_of_url(*from_env);
    return choice;
  }
  return system_proxy(url, u);
}

// ---------------------------------------------------------------- the sessions

// One session per proxy choice (the direct one first): a proxy is given to
// WinHTTP when its session opens, which every WinHTTP honours, and each
// session keeps its own connections, so a connection through one proxy is
// never used for another way out.
HINTERNET open_session(const ProxyChoice& proxy) {
  // No agent: no User-Agent header of our own, as with the Linux client.
  HINTERNET s = proxy.use ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.proxy.c_str(),
                                          proxy.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy.bypass.c_str(), 0)
                          : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) {
    const DWORD code = ::GetLastError();
    if (proxy.use)
      throw NotDelivered("cannot use the proxy " + win::narrow(proxy.proxy) + ": " + win::error_text(code),
                         Cause::connect);
    throw NotDelivered("cannot start WinHTTP: " + win::error_text(code));
  }
  // TLS 1.2 and 1.3 (1.3 only where the system has it).
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000 /* TLS 1.3 */;
  if (!::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return s;
}

// Sessions live as long as the process (a handful at most: the direct way
// and the proxies the user has set).
HINTERNET session(const ProxyChoice& proxy) {
  static std::mutex mu;
  static std::map<std::wstring, HINTERNET> sessions;
  const std::wstring key = proxy.use ? proxy.proxy + L"\n" + proxy.bypass : std::wstring();
  std::lock_guard<std::mutex> lk(mu);
  auto it = sessions.find(key);
  if (it != sessions.end()) return it->second;
  HINTERNET s = open_session(proxy);
  sessions.emplace(key, s);
  return s;
}

int to_ms(double seconds) {
  double ms = seconds * timeout_scale() * 1000.0;
  if (!(ms >= 1)) return 1;  // NaN ends up here too
  if (ms > 2e9) return 2'000'000'000;
  return static_cast<int>(std::ceil(ms));
}

// ---------------------------------------------------------------- failures

Cause cause_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Cause::resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_LOGIN_FAILURE:
      return Cause::connect;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Cause::tls;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine's WinHTTP passes some socket errors on as they are
      return Cause::timeout;
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return Cause::connect;
    case WSAHOST_NOT_FOUND:
      return Cause::resolve;
    default:
      return Cause::broken;
  }
}

bool is_connect_failure(DWORD code) {
  const Cause c = cause_of(code);
  return c == Cause::resolve || c == Cause::connect || c == Cause::tls;
}

std::string query_text(HINTERNET req, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return "";
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return "";
  buf.resize(size / sizeof(wchar_t));
  return win::narrow(buf);
}

}  // namespace

Response send(const Request& req) {
  const Url u = parse_url(req.url);
  validate_request(req);
  const ProxyChoice proxy = choose_proxy(req.url, u);
  HINTERNET s = session(proxy);

  // The scheme's own port as WinHTTP's "default": a proxy is then asked for
  // "http://host/path", not "http://host:80/path".
  const INTERNET_PORT port = u.port_given ? static_cast<INTERNET_PORT>(u.port) : INTERNET_DEFAULT_PORT;
  InternetHandle conn(::WinHttpConnect(s, win::wide(u.host).c_str(), port, 0));
  if (!conn.h) throw NotDelivered("request to " + req.url + " not delivered: " + win::error_text(::GetLastError()));
  // The target exactly as given: WinHTTP escapes nothing of it.
  const DWORD flags = (u.https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  InternetHandle r(::WinHttpOpenRequest(conn.h, win::wide(req.method).c_str(), win::wide(u.target).c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!r.h) throw NotDelivered("request to " + req.url + " not delivered: " + win::error_text(::GetLastError()));

  const int connect_ms = to_ms(req.connect_timeout);
  const int read_ms = to_ms(req.read_timeout);
  // Until the request is sent, every wait (a proxy's answer to CONNECT, the
  // TLS handshake included) is bounded by the connect time-out.
  ::WinHttpSetTimeouts(r.h, connect_ms, connect_ms, connect_ms, connect_ms);
  DWORD receive_head = static_cast<DWORD>(connect_ms);
  ::WinHttpSetOption(r.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_head, sizeof receive_head);

  if (!req.follow_redirects) {
    DWORD off = WINHTTP_DISABLE_REDIRECTS;
    ::WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  }

  // The headers exactly as given, in their order.
  std::wstring head;
  for (const auto& [name, value] : req.headers) head += win::wide(name) + L": " + win::wide(value) + L"\r\n";
  if (!head.empty() &&
      !::WinHttpAddRequestHeaders(r.h, head.c_str(), static_cast<DWORD>(-1L), WINHTTP_ADDREQ_FLAG_ADD))
    throw BadRequest("invalid request headers for " + req.url + ": " + win::error_text(::GetLastError()));

  const std::string& body = req.body ? *req.body : std::string();
  if (body.size() > 0xFFFFFFFFull) throw BadRequest("request body too large for " + req.url);
  // A body, even an empty one, announces its length; no body announces none.
  const DWORD total = req.body ? static_cast<DWORD>(body.size()) : 0;
  auto not_delivered = [&](DWORD code) {
    return NotDelivered("request to " + req.url + " not delivered: " + win::error_text(code), cause_of(code));
  };
  if (!::WinHttpSendRequest(r.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            req.body ? total : WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH, 0))
    throw not_delivered(::GetLastError());
  std::size_t off = 0;
  while (off < body.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(body.size() - off, 1u << 20));
    DWORD written = 0;
    if (!::WinHttpWriteData(r.h, body.data() + off, chunk, &written)) throw not_delivered(::GetLastError());
    off += written;
  }

  // Sent: from now on the read time-out bounds each wait.
  ::WinHttpSetTimeouts(r.h, connect_ms, connect_ms, connect_ms, read_ms);
  DWORD receive = static_cast<DWORD>(read_ms);
  ::WinHttpSetOption(r.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
  // A redirect's new connection fails like a first one: not delivered.
  auto lost = [&](DWORD code) {
    if (is_connect_failure(code)) throw not_delivered(code);
    throw LostAnswer("answer from " + req.url + " lost: " + win::error_text(code),
                     cause_of(code) == Cause::timeout ? Cause::timeout : Cause::broken);
  };
  if (!::WinHttpReceiveResponse(r.h, nullptr)) lost(::GetLastError());

  Response resp;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    const DWORD code = ::GetLastError();
    throw LostAnswer("answer from " + req.url + " lost: " + win::error_text(code), Cause::broken);
  }
  resp.status = static_cast<int>(status);
  const std::string raw = query_text(r.h, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  bool first_line = true;
  for (const std::string& line : text::split(raw, '\n')) {
    std::string l = line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (first_line) {
      first_line = false;
      continue;  // the status line
    }
    const auto c = l.find(':');
    if (c == std::string::npos) continue;
    std::string v = l.substr(c + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    resp.headers.emplace_back(l.substr(0, c), v);
  }

  // The body; of an error answer only its start.
  const std::size_t limit = status >= 400 ? HttpStatus::MAX_ERROR_BODY : static_cast<std::size_t>(-1);
  std::vector<char> buf(65536);
  while (resp.body.size() < limit) {
    DWORD n = 0;
    if (!::WinHttpReadData(r.h, buf.data(), static_cast<DWORD>(buf.size()), &n)) {
      const DWORD code = ::GetLastError();
      if (status >= 400) break;  // the status says enough
      lost(code);
    }
    if (n == 0) break;
    resp.body.append(buf.data(), n);
  }

  if (status >= 400) {
    std::string msg = "HTTP " + std::to_string(status);
    const std::string reason = query_text(r.h, WINHTTP_QUERY_STATUS_TEXT);
    if (!reason.empty()) msg += " " + reason;
    throw HttpStatus(static_cast<int>(status), msg + " for url: " + req.url,
                     resp.body.substr(0, HttpStatus::MAX_ERROR_BODY));
  }
  return resp;
}

}  // namespace tarvelo::http
