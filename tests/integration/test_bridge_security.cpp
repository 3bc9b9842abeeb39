// The real program as an attacker on the same machine, or a hostile page,
// would try it: only requests with the user's bridge token reach a route;
// every answer forbids framing and sniffing; hostile headers, bodies and
// clients are refused or cut off; a kill at any moment loses nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/json_text.h"
#include "tray/bridge_keys.h"
#include "tray/bridge_rules.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"
#include "tests/support/raw_http.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::Program;
using test::ProgramOptions;
using test::TempDir;
using test::eventually;
using test::slurp;

// Opens a plain blocking socket to the bridge on loopback, for requests that an HTTP client would
// not send as written. Returns -1 when the connection fails; otherwise the caller owns the
// descriptor and closes it.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes or `seconds` pass.
std::string read_all(int fd, double seconds = 20) {
  std::string out;
  // The limit covers the whole answer, not each read: left is worked out anew before every poll,
  // so a server that sends a byte now and then cannot stretch it.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server's close and an error end the loop just as the time limit does. The caller gets
    // what arrived so far and cannot tell which of them it was.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request written as it stands (duplicated headers and all); the answer.
std::string raw(int port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  std::size_t off = 0;
  while (off < request.size()) {
    // send() may take a part of the data, so off moves on by what was taken. The server may close
    // early, for example on a body that is too large; MSG_NOSIGNAL then makes send() fail instead
    // of ending the test with SIGPIPE, and the answer is still read below.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side is shut down first, so the server sees the end of the request while its answer
  // can still come back.
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// Reads the three digits after the 9 characters of "HTTP/1.1 ": for HTTP/1.1 403 Forbidden that is
// 403. An answer that is empty, cut short or of another protocol version gives -1, which matches
// none of the expected statuses.
int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// SetUp() lays out the page and no more; each test calls start() itself, so that it can first put
// files in place, change the options or the folder rights. with_token() and bare() differ in the
// token header alone, so a pair of requests shows what the token changes.
class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_.path() / "tray");
    fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app_.path() / "tray" / "tarvelo.html");
  }
  ProgramOptions options() const {
    ProgramOptions o;
    o.app_dir = app_.str();
    o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}};
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER", "GH_API", "GH_TOKEN",
                   "XDG_RUNTIME_DIR"};
    return o;
  }
  // On a second call the earlier program must already be reset or killed, because make_unique
  // starts the new one before the old object is destroyed. token_ is taken after wait_ready()
  // succeeded; a failed ASSERT returns from here and leaves it as it was.
  void start(ProgramOptions o) {
    prog_ = std::make_unique<Program>(std::move(o));
    ASSERT_TRUE(prog_->wait_ready(60)) << prog_->output();
    token_ = prog_->token();
  }
  void start() { start(options()); }
  httplib::Client bare() const {
    httplib::Client c("127.0.0.1", prog_->port());
    c.set_read_timeout(60);
    return c;
  }
  httplib::Client with_token() const {
    httplib::Client c = bare();
    c.set_default_headers({{test::TOKEN_HEADER, token_}});
    return c;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(prog_->port()); }
  fs::path file(const std::string& name) const { return app_.path() / name; }
  json config() { return json_text::parse(with_token().Get("/api/bridge/config")->body); }

  TempDir app_{"tarvelo-sec-app-"};
  TempDir home_{"tarvelo-sec-home-"};
  std::unique_ptr<Program> prog_;
  std::string token_;
};

// Every route of the bridge, present and future: no token, no answer, and
// nothing runs. The page's address alone stays open.
TEST_F(Security, NoRouteRunsWithoutTheToken) {
  start();
  struct Route {
    std::string method, path, body;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/bridge/config", ""},          {"GET", "/api/bridge/auth", ""},
      {"GET", "/api/bridge/resume", ""},          {"GET", "/api/bridge/status", ""},
      {"GET", "/api/bridge/logs?count=5", ""},    {"GET", "/api/bridge/read-job/progress", ""},
      {"GET", "/api/bridge/history", ""},         {"GET", "/api/bridge/history/export?format=csv", ""},
      {"GET", "/api/bridge/history/abc", ""},     {"DELETE", "/api/bridge/auth", ""},
      {"POST", "/api/bridge/config", R"({"api_base": "http://evil.invalid"})"},
      {"POST", "/api/bridge/save-setting", R"({"key": "api_base", "value": "http://evil.invalid"})"},
      {"POST", "/api/bridge/auth", R"({"email": "x", "token": "y"})"},
      {"POST", "/api/bridge/read-job", "{}"},    {"POST", "/api/bridge/restart", "{}"},
      {"POST", "/api/bridge/pipeline-step", R"({"step": "jd_parse"})"},
      {"POST", "/api/bridge/call-api", R"({"method": "GET", "endpoint": "/x"})"},
      {"POST", "/api/bridge/history/delete", R"({"all": true})"},
      {"GET", "/api/bridge/some-future-route", ""}, {"GET", "/favicon.ico", ""},
  };
  const std::vector<std::pair<std::string, httplib::Headers>> presented = {
      {"no token", {}},
      {"a wrong token", {{test::TOKEN_HEADER, std::string(43, 'A')}}},
      {"a token one character short", {{test::TOKEN_HEADER, token_.substr(1)}}},
      // Cookies are sent to every port of 127.0.0.1: they carry nothing.
      {"the token in a cookie", {{"Cookie", "tarvelo_token_" + std::to_string(prog_->port()) + "=" + token_}}},
      {"a page key of another port", {{test::TOKEN_HEADER, bridge_keys::make_page_key(token_, prog_->port() + 1)}}},
      {"a page key under another token", {{test::TOKEN_HEADER, bridge_keys::make_page_key(std::string(43, 'C'), prog_->port())}}},
      {"the instance's proof as a key", {{test::TOKEN_HEADER, bridge_keys::proof(token_, prog_->port(), bridge_keys::make_challenge())}}},
  };
  for (const auto& [what, headers] : presented) {
    for (const auto& r : routes) {
      SCOPED_TRACE(what + ": " + r.method + " " + r.path);
      httplib::Client c = bare();
      httplib::Result res = r.method == "GET"      ? c.Get(r.path.c_str(), headers)
                            : r.method == "DELETE" ? c.Delete(r.path.c_str(), headers)
                                                   : c.Post(r.path.c_str(), headers, r.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
      EXPECT_NE(json_text::parse(res->body)["error"].get<std::string>().find("token"), std::string::npos) << res->body;
    }
  }
  // A token in the address of a route is no token.
  EXPECT_EQ(bare().Get(("/api/bridge/config?token=" + token_).c_str())->status, 403);

  EXPECT_FALSE(files::exists(file("config.json"))) << "nothing was stored";
  EXPECT_TRUE(prog_->running()) << "no restart ran";
  const json progress = json_text::parse(with_token().Get("/api/bridge/read-job/progress")->body);
  EXPECT_FALSE(progress.contains("elapsed")) << "no reading ran: " << progress.dump();
  EXPECT_EQ(bare().Get("/")->status, 200) << "the page's address stays open";
  EXPECT_EQ(bare().Get("/third-party-notices.txt")->status, 404) << "so do the notices (none in this folder)";
}

// The page is opened through a one-time code, which it trades for its page
// key: no cookie, no token in an address. A code works once, for 60 s, on its
// own port, and only as made under the user's token.
TEST_F(Security, ThePageTradesAOneTimeCodeForItsKeyAndNoCookieOrAddressCarriesTheToken) {
  start();
  const std::string page = slurp(file("tray/tarvelo.html"));
  for (const std::string& target : {std::string("/"), "/?token=" + token_}) {
    auto r = bare().Get(target.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, page) << target << ": the page, which says where to open it from until it has a key";
    EXPECT_FALSE(r->has_header("Set-Cookie")) << target << ": " << r->get_header_value("Set-Cookie");
    EXPECT_EQ(r->body.find(token_), std::string::npos);
  }
  EXPECT_NE(page.find("请从托盘图标打开 Tarvelo"), std::string::npos);

  auto trade = [&](const std::string& code) {
    return bare().Post(bridge_rules::PAGE_KEY_PATH, json_text::dumps(json::object({{"code", code}})), "application/json");
  };
  const std::string link = prog_->page_link();
  const std::string prefix = "http://" + host() + "/?code=";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const std::string code = link.substr(prefix.size());
  EXPECT_EQ(code.size(), bridge_keys::CODE_CHARS);
  EXPECT_EQ(link.find(token_), std::string::npos);
  EXPECT_EQ(bare().Post("/api/bridge/page-code", "{}", "application/json")->status, 403) << "codes only for the token";

  auto r = trade(code);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(r->has_header("Set-Cookie"));
  const std::string key = json_text::parse(r->body)["key"];
  EXPECT_TRUE(bridge_keys::is_page_key(key, token_, prog_->port()));
  EXPECT_EQ(bare().Get("/api/bridge/config", {{test::TOKEN_HEADER, key}})->status, 200) << "the key opens every route";

  const std::int64_t now = bridge_keys::now_ms();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a spent code", code},
      {"a code 61 s old", bridge_keys::make_code(token_, prog_->port(), now - 61000)},
      {"a code of another port", bridge_keys::make_code(token_, prog_->port() + 1, now)},
      {"a code under another token", bridge_keys::make_code(std::string(43, 'D'), prog_->port(), now)},
      {"the token", token_},
      {"a page key", key},
      {"nothing", ""},
  };
  for (const auto& [what, bad] : refused) {
    auto a = trade(bad);
    ASSERT_TRUE(a) << what;
    EXPECT_EQ(a->status, 403) << what << ": " << a->body;
    EXPECT_FALSE(json_text::parse(a->body).contains("key")) << what;
    EXPECT_NE(a->body.find("已经用过或已经过期"), std::string::npos) << what << ": " << a->body;
  }
  // A fresh code made elsewhere under the token (a second start makes its
  // own) works, once.
  const std::string made = bridge_keys::make_code(token_, prog_->port(), now);
  EXPECT_EQ(trade(made)->status, 200);
  EXPECT_EQ(trade(made)->status, 403);
  // The trade reads no more than a code needs, without the token.
  EXPECT_EQ(bare().Post(bridge_rules::PAGE_KEY_PATH, std::string(64 * 1024, ' '), "application/json")->status, 413);
}

TEST_F(Security, TheTokenIsPrivateToTheUserAndStableAcrossRestarts) {
  start();
  const fs::path path = home_.path() / ".config" / "tarvelo" / "bridge-token";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(path), token_ + "\n");
  EXPECT_EQ(token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(slurp("/proc/" + std::to_string(prog_->pid()) + "/cmdline").find(token_), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(app_.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find(token_), std::string::npos) << e.path();
    }
  }

  // The page's key, and a code not yet used, across a restart.
  auto code = [&] { return prog_->page_link().substr(("http://" + host() + "/?code=").size()); };
  auto trade = [&](const std::string& c) {
    return bare().Post(bridge_rules::PAGE_KEY_PATH, json_text::dumps(json::object({{"code", c}})), "application/json");
  };
  const std::string unused = code();
  auto r = trade(code());
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string key = json_text::parse(r->body)["key"];
  ProgramOptions o = options();
  o.port = prog_->port();
  prog_.reset();
  start(o);
  EXPECT_EQ(prog_->token(), slurp(path).substr(0, 43));
  EXPECT_EQ(slurp(path), token_ + "\n") << "the same token after a restart";
  EXPECT_EQ(with_token().Get("/api/bridge/config")->status, 200);
  EXPECT_EQ(bare().Get("/api/bridge/config", {{test::TOKEN_HEADER, key}})->status, 200) << "an open tab goes on";
  // A code the previous instance made may have been used there: not here.
  EXPECT_EQ(trade(unused)->status, 403);
}

TEST_F(Security, EveryAnswerForbidsFramingSniffingAndReferrers) {
  start();
  const std::string p = std::to_string(prog_->port());
  struct Case {
    const char* what;
    std::function<httplib::Result()> ask;
    int status;
  };
  const std::vector<Case> cases = {
      {"the page", [&] { return with_token().Get("/"); }, 200},
      {"the page without the token", [&] { return bare().Get("/"); }, 200},
      {"a route", [&] { return with_token().Get("/api/bridge/config"); }, 200},
      {"a refusal", [&] { return bare().Get("/api/bridge/config"); }, 403},
      {"an unknown path", [&] { return with_token().Get("/api/bridge/nothing"); }, 404},
      {"a body that does not parse", [&] { return with_token().Post("/api/bridge/config", "{", "application/json"); }, 400},
      {"a foreign host", [&] { return bare().Get("/", {{"Host", "evil.invalid:" + p}}); }, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.ask();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r->get_header_value_count("Content-Security-Policy"), 1u);
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
  // The page's header policy is its own policy with framing forbidden, and
  // of the bridge's scripts only the chart library.
  const std::string policy = with_token().Get("/")->get_header_value("Content-Security-Policy");
  const std::string chart = std::to_string(prog_->port()) + "/chart.umd.js";
  EXPECT_EQ(policy.rfind("default-src 'self'; script-src 'unsafe-inline' http://127.0.0.1:" + chart +
                             " http://localhost:" + chart + ";",
                         0),
            0u)
      << policy;
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
}

// Headers that a browser or a proxy could be fooled with, and forms of
// another site: refused before any route runs.
TEST_F(Security, HostileHeadersAndFormsAreRefused) {
  start();
  const std::string p = std::to_string(prog_->port());
  const std::string own = "http://127.0.0.1:" + p;
  const std::string tok = std::string(test::TOKEN_HEADER) + ": " + token_ + "\r\n";
  // headers must hold whole lines, each ending in CRLF. The request is written by hand because
  // some rows repeat or leave out Host. With Connection: close the bridge closes after its answer,
  // so raw() does not wait for its time limit.
  auto get = [&](const std::string& headers) {
    return status_of(raw(prog_->port(), "GET /api/bridge/config HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n"));
  };
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // A Host, Origin or token given twice is refused with 400 even if both values are good, since
  // two readers could pick different ones. A single bad value, or no Host, gets 403. An Origin
  // that is present but empty is not treated as absent: without the header the first row passes,
  // with an empty one it is refused.
  const std::vector<Case> cases = {
      {"well formed", "Host: " + host() + "\r\n" + tok, 200},
      {"two Hosts, the good one first", "Host: " + host() + "\r\nHost: evil.invalid:" + p + "\r\n" + tok, 400},
      {"two Hosts, the same twice", "Host: " + host() + "\r\nHost: " + host() + "\r\n" + tok, 400},
      {"no Host", tok, 403},
      {"two Origins, the good one first", "Host: " + host() + "\r\nOrigin: " + own + "\r\nOrigin: http://evil.invalid\r\n" + tok, 400},
      {"an empty Origin", "Host: " + host() + "\r\nOrigin: \r\n" + tok, 403},
      {"an empty Origin without a space", "Host: " + host() + "\r\nOrigin:\r\n" + tok, 403},
      {"an empty Host before the good one", "Host:\r\nHost: " + host() + "\r\n" + tok, 400},
      {"a page of another port (same site)", "Host: " + host() + "\r\nOrigin: http://127.0.0.1:1\r\n" + tok, 403},
      {"same-site by the browser's word", "Host: " + host() + "\r\nSec-Fetch-Site: same-site\r\n" + tok, 403},
      {"two tokens", "Host: " + host() + "\r\n" + tok + tok, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(c.headers), c.status);
  }

  // A form of another site can send text/plain and no Origin: every POST
  // needs the JSON content type, also those that read no body.
  for (const char* path : {"/api/bridge/read-job", "/api/bridge/restart", "/api/bridge/save-setting"}) {
    // The empty type stands for a request with no Content-Type at all: the line is left out below.
    // Host and token are right in each request, so the 415 comes from the content type.
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x", ""}) {
      SCOPED_TRACE(std::string(path) + " " + type);
      const std::string body = R"({"key": "evil", "value": 1})";
      std::string req = std::string("POST ") + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + tok +
                        (*type ? std::string("Content-Type: ") + type + "\r\n" : std::string()) +
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      EXPECT_EQ(status_of(raw(prog_->port(), req)), 415);
    }
  }
  EXPECT_TRUE(prog_->running()) << "the restart did not run";
  EXPECT_FALSE(json_text::parse(with_token().Get("/api/bridge/read-job/progress")->body).contains("elapsed"));
  EXPECT_FALSE(config().contains("evil"));
}

TEST_F(Security, TheBodyCapHoldsForChunkedBodies) {
  start();
  auto chunked = [&](const std::string& body) {
    std::string req = "POST /api/bridge/save-setting HTTP/1.1\r\nHost: " + host() + "\r\n" + test::TOKEN_HEADER +
                      ": " + token_ + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n";
    // Cuts the body into chunks of 1 MiB, each with its size in hex before it. For 9 MiB of x the
    // body is 25 + 9437184 + 2 = 9437211 bytes: nine chunks of 100000 in hex and a last one of 1b,
    // which is 27. There is no Content-Length, so the size shows only while reading.
    for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
      const std::string part = body.substr(at, 1 << 20);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      req += size + part + "\r\n";
    }
    return status_of(raw(prog_->port(), req + "0\r\n\r\n"));
  };
  for (std::size_t mib : {9u, 64u}) {
    SCOPED_TRACE(mib);
    EXPECT_EQ(chunked(R"({"key": "big", "value": ")" + std::string(mib << 20, 'x') + "\"}"), 413);
  }
  EXPECT_EQ(chunked(R"({"key": "small", "value": ")" + std::string(1000, 'y') + "\"}"), 200);
  const json cfg = config();
  EXPECT_FALSE(cfg.contains("big"));
  EXPECT_EQ(cfg["small"].get<std::string>().size(), 1000u);
}

// nested_lists(2) gives [[]]: valid JSON whose depth is the argument. The argument must be at
// least 1 for that; 0 gives an empty text, and a negative one turns into a huge length and throws.
std::string nested_lists(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST_F(Security, StoredValuesAreBoundedAndNothingIsStoredBeyond) {
  start();
  // Both arguments go into the body unescaped. value_json must be JSON text itself, so a text
  // value needs its own quotes.
  auto save = [&](const std::string& key, const std::string& value_json) {
    return with_token().Post("/api/bridge/save-setting", R"({"key": ")" + key + R"(", "value": )" + value_json + "}",
                             "application/json");
  };
  // 32 levels is the last depth that is stored, and 33, in the first case below, the first that is
  // refused. The file as it is after this save serves as the mark: each refused request must leave
  // it the same to the byte.
  ASSERT_EQ(save("ok", nested_lists(32))->status, 200) << "32 levels are fine";
  const std::string before = slurp(file("config.json"));
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
  };
  std::string deep_objects;
  for (int i = 0; i < 40; ++i) deep_objects += R"({"a": )";
  deep_objects += "1" + std::string(40, '}');
  json many = json::object();
  for (int i = 0; i < 260; ++i) many["k" + std::to_string(i)] = i;
  const std::vector<Case> cases = {
      {"33 levels", [&] { return save("deep", nested_lists(33)); }},
      {"a 2 KB body of nested lists", [&] { return save("deep", nested_lists(1000)); }},
      {"deep objects", [&] { return save("deep", deep_objects); }},
      {"more than 256 keys", [&] { return with_token().Post("/api/bridge/config", json_text::dumps(many), "application/json"); }},
      {"a file beyond 1 MiB", [&] { return save("huge", "\"" + std::string(1100 * 1024, 'z') + "\""); }},
      {"deep in the settings object", [&] { return with_token().Post("/api/bridge/config", R"({"deep": )" + nested_lists(40) + "}", "application/json"); }},
      {"deep in the account", [&] { return with_token().Post("/api/bridge/auth", R"({"email": )" + nested_lists(40) + "}", "application/json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_TRUE(json_text::parse(r->body).contains("error")) << r->body;
    EXPECT_EQ(slurp(file("config.json")), before) << "nothing stored";
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(with_token().Get("/api/bridge/config")->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Security, AFailedResumeSaveIsAnErrorNotSuccess) {
  start();
  auto save = [&](const std::string& value_json) {
    return with_token().Post("/api/bridge/save-setting", R"({"key": "resume_text", "value": )" + value_json + "}",
                             "application/json");
  };
  for (const char* bad : {"5", "null", "[\"简历\"]", "{\"text\": \"简历\"}", "true"}) {
    SCOPED_TRACE(bad);
    auto r = save(bad);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(json_text::parse(r->body)["error"].get<std::string>().find("简历必须是文本"), std::string::npos) << r->body;
  }
  EXPECT_FALSE(files::exists(file("config.json")));
  EXPECT_FALSE(files::exists(file(".resume_encrypted")));

  ASSERT_EQ(save("\"第一份简历\"")->status, 200);
  // A key file that gives no key: the vault cannot save.
  files::write_file_atomic(file(".resume_key"), "damaged", true);
  // The first save worked, and the key file was damaged while the program ran. The program has to
  // go back to the key file for this save; with a key kept from the first one it would succeed.
  // The status is 500 because the request itself is good.
  auto r = save("\"第二份简历\"");
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_NE(json_text::parse(r->body)["error"].get<std::string>().find("简历未能加密保存"), std::string::npos) << r->body;
  EXPECT_NE(prog_->output().find("[ResumeManager] 保存失败"), std::string::npos);
}

// A settings file just under its bound takes no resume marker more: the
// save is refused before the vault is touched, with and without a resume
// there before, and nothing of the new one comes back after a restart.
TEST_F(Security, ARefusedResumeSaveWritesNothing) {
  start();
  auto save = [&](const std::string& key, const json& value) {
    return with_token().Post("/api/bridge/save-setting", json_text::dumps(json{{"key", key}, {"value", value}}),
                             "application/json");
  };
  auto resume = [&] { return json_text::parse(with_token().Get("/api/bridge/resume")->body)["text"]; };
  ASSERT_EQ(save("resume_text", "旧简历：王五，八年后端")->status, 200);
  const std::string vault = slurp(file(".resume_encrypted"));
  // A settings file without the marker (written by hand, or by an older
  // program), padded to ten bytes short of 1 MiB.
  ASSERT_EQ(save("notes", std::string(1000, 'z'))->status, 200);
  json cfg = json_text::parse(slurp(file("config.json")));
  cfg.erase("resume_text");
  const std::size_t size = json_text::dumps_indent2(cfg).size();
  cfg["notes"] = std::string(1000 + (1024 * 1024 - 10 - size), 'z');
  const std::string padded = json_text::dumps_indent2(cfg);
  ASSERT_EQ(padded.size(), 1024u * 1024u - 10u);
  files::write_file_atomic(file("config.json"), padded, true);

  auto r = save("resume_text", "新简历：不应保存");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  EXPECT_NE(json_text::parse(r->body)["error"].get<std::string>().find("未保存"), std::string::npos) << r->body;
  EXPECT_EQ(slurp(file("config.json")), padded);
  EXPECT_EQ(slurp(file(".resume_encrypted")), vault) << "the vault is as it was";
  EXPECT_EQ(resume(), "旧简历：王五，八年后端");
  prog_.reset();
  start();
  EXPECT_EQ(resume(), "旧简历：王五，八年后端");

  // Without a resume before, none after.
  files::remove_file(file(".resume_encrypted"));
  prog_.reset();
  start();
  EXPECT_EQ(save("resume_text", "新简历：也不应保存")->status, 400);
  EXPECT_FALSE(files::exists(file(".resume_encrypted")));
  EXPECT_EQ(resume(), "");
}

// A secret's new value must be a text: anything else would be stored as it
// is, unsealed.
TEST_F(Security, ASecretThatIsNotTextIsRefused) {
  start();
  const std::string marker = "9081726354";
  struct Case {
    const char* route;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/api/bridge/config", R"({"api_key": )" + marker + "}"},
      {"/api/bridge/config", R"({"token": [")" + marker + R"("]})"},
      {"/api/bridge/save-setting", R"({"key": "api_key", "value": {"k": ")" + marker + R"("}})"},
      {"/api/bridge/save-setting", R"({"key": "token", "value": )" + marker + "}"},
      {"/api/bridge/auth", R"({"email": "a@b.invalid", "token": )" + marker + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = with_token().Post(c.route, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_NE(json_text::parse(r->body)["error"].get<std::string>().find("必须是文字"), std::string::npos) << r->body;
    if (files::exists(file("config.json"))) EXPECT_EQ(slurp(file("config.json")).find(marker), std::string::npos);
  }
  // Texts are taken, sealed.
  ASSERT_EQ(with_token().Post("/api/bridge/config", R"({"api_key": "sk-)" + marker + R"("})", "application/json")->status,
            200);
  EXPECT_EQ(slurp(file("config.json")).find(marker), std::string::npos);
  EXPECT_EQ(config()["api_key"], "sk-" + marker);
}

// A client that trickles its header is cut off after 10 s, on a new
// connection and on a kept-alive one; a request whose header has arrived may
// take as long as its operation takes.
TEST_F(Security, SlowHeadersAreCutOffAndLongOperationsAreNot) {
  test::FakeServer backend;
  test::Reply slow = test::Reply::json(R"({"late": true})");
  // 12 s is longer than the 10 s a header may take, so the relayed request shows that the limit
  // stops counting once the header is complete.
  slow.delay_seconds = 12;
  backend.on("GET", "/slow", slow);
  ProgramOptions o = options();
  o.env["TARVELO_API"] = backend.base_url();
  start(o);

  std::atomic<int> relay_status{0};
  std::thread held([&] {
    auto r = with_token().Post("/api/bridge/call-api", R"({"method": "GET", "endpoint": "/slow"})", "application/json");
    relay_status = r ? r->status : -1;
    if (r) {
      EXPECT_EQ(json_text::parse(r->body), json({{"late", true}}));
    }
  });

  // More than 250 bytes at two a second take over two minutes, so the header cannot be complete
  // before the cut is due.
  const std::string header = "GET /api/bridge/config HTTP/1.1\r\nHost: " + host() + "\r\nX-Padding: " +
                             std::string(200, 'p') + "\r\n\r\n";
  // Sends the header a byte every half second; how long until the bridge cut
  // the connection (or a negative time when it never did).
  auto trickle = [&](int fd) {
    const auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (char c : header) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 500) > 0) {  // closed (or answered) meanwhile
        char b;
        // MSG_PEEK looks without taking: 0 or an error means closed, a byte means that the bridge
        // answered. The latter leaves cut false, so the time comes back negative and the check for
        // t > 0 fails.
        cut = ::recv(fd, &b, 1, MSG_PEEK) <= 0;
        break;
      }
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return cut ? took : -took;
  };
  // On a new connection, and on one that has just been answered a request
  // (kept alive: the next header is due from its first byte on).
  int fresh = connect_to(prog_->port()), kept = connect_to(prog_->port());
  ASSERT_GE(fresh, 0);
  ASSERT_GE(kept, 0);
  const std::string first = "GET /api/bridge/status HTTP/1.1\r\nHost: " + host() + "\r\n" + test::TOKEN_HEADER +
                            ": " + token_ + "\r\n\r\n";
  ASSERT_EQ(::send(kept, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  std::string answer;
  auto whole = [&] {  // the head and a body of its Content-Length
    const auto end = answer.find("\r\n\r\n");
    const auto at = answer.find("Content-Length: ");
    // at + 16 skips "Content-Length: ". With the head ending at 150 and a length of 20, 150 + 4 +
    // 20 = 174 bytes are needed. at < end keeps a like text in the body from being read as the
    // header.
    return end != std::string::npos && at != std::string::npos && at < end &&
           answer.size() >= end + 4 + std::stoul(answer.substr(at + 16));
  };
  // The whole answer has to be taken off the socket first. Bytes left in it would make the first
  // poll in trickle() return at once and look like an answer to the trickled header.
  while (!whole()) {
    char buf[4096];
    pollfd p{kept, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << answer;
    const ssize_t n = ::recv(kept, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(status_of(answer), 200) << answer;
  // Written by the thread and read after its join, so it needs no atomic. Both clients trickle at
  // the same time, so the second one does not add another 10 s to the test.
  double kept_took = 0;
  std::thread on_kept([&] { kept_took = trickle(kept); });
  const double took = trickle(fresh);
  on_kept.join();
  ::close(fresh);
  ::close(kept);
  for (const double t : {took, kept_took}) {
    EXPECT_GT(t, 0) << "a trickling client was never cut off";
    EXPECT_GE(t, 9.0);
    EXPECT_LT(t, 14.0);
  }
  held.join();
  EXPECT_EQ(relay_status.load(), 200) << "the held request ran to its end";
}

// Connections held without the token never keep the user out: a request
// without it is answered with "Connection: close" and its connection ends,
// and a connection beyond 256 takes the place of the oldest one that never
// showed the token. Only when all 256 have shown it is one more answered 503.
TEST_F(Security, HoldersWithoutTheTokenNeverLockTheUserOut) {
  start();
  const std::string tok = std::string(test::TOKEN_HEADER) + ": " + token_ + "\r\n";
  // A kept-alive page request, and a POST whose body would trickle: answered
  // (the page's address, the token's refusal) and ended.
  {
    test::RawConnection page(prog_->port()), writer(prog_->port());
    ASSERT_TRUE(page.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(writer.send("POST /api/bridge/save-setting HTTP/1.1\r\nHost: " + host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"));
    for (auto* c : {&page, &writer}) {
      auto a = c->answer(5);
      ASSERT_TRUE(a);
      EXPECT_NE(a->head.find("connection: close"), std::string::npos) << a->head;
      EXPECT_TRUE(c->ended_within(3));
    }
  }
  // 256 heads that never end hold every place...
  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (int i = 0; i < 256; ++i) {
    held.push_back(std::make_unique<test::RawConnection>(prog_->port()));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send("GET /api/bridge/config HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // ...and the user's requests get in all the same, each at once.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string answer = raw(prog_->port(), "GET /api/bridge/status HTTP/1.1\r\nHost: " + host() + "\r\n" + tok +
                                                      "Connection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  }
  held.clear();

  // 256 kept-alive connections that showed the token: one more is answered
  // 503 at once, and closed.
  std::vector<std::unique_ptr<test::RawConnection>> users;
  ASSERT_TRUE(eventually([&] {
    users.clear();
    for (int i = 0; i < 256; ++i) {
      users.push_back(std::make_unique<test::RawConnection>(prog_->port()));
      if (!users.back()->send("GET /api/bridge/status HTTP/1.1\r\nHost: " + host() + "\r\n" + tok + "\r\n")) return false;
      auto a = users.back()->answer(5);
      if (!a || a->status != 200) return false;  // the holders' places were not all free yet
    }
    return true;
  }, 20));
  const auto t0 = std::chrono::steady_clock::now();
  const std::string answer = raw(prog_->port(), "GET /api/bridge/status HTTP/1.1\r\nHost: " + host() + "\r\n" + tok + "\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(status_of(answer), 503) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  users.clear();
  EXPECT_TRUE(eventually([&] {
    auto r = with_token().Get("/api/bridge/status");
    return r && r->status == 200;
  }));
}

TEST_F(Security, TemporaryFilesOfAKilledRunAreRemovedAtStart) {
  // "~/" names a file of the private folder of the token and the master key
  // (also the launcher's here, without a runtime folder).
  const fs::path priv = home_.path() / ".config" / "tarvelo";
  auto at = [&](const std::string& rel) { return rel.rfind("~/", 0) == 0 ? priv / rel.substr(2) : file(rel); };
  auto put = [&](const std::string& rel, double age) {
    files::make_dirs(at(rel).parent_path());
    files::write_file_atomic(at(rel), "left over");
    fs::last_write_time(at(rel), fs::file_time_type::clock::now() -
                                       std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(age)));
  };
  // Removed are names with a leading dot, then .tmp- and three numbers, once they are old enough:
  // 120 s is, 1 s is not. The ones that stay each miss one part: too new, no leading dot, or a
  // word where the numbers belong.
  put(".config.json.tmp-4242-0-1234", 120);
  put(".resume_encrypted.tmp-4242-1-99", 3600);
  put("core/.pipeline.cpp.tmp-4242-2-7", 120);
  put("tray/.tarvelo.html.tmp-4242-3-8", 120);
  put(".config.json.tmp-4242-4-5", 1);  // another instance writing right now
  put("notes.tmp-1-2-3", 120);
  put(".config.json.tmp-backup", 120);
  put("~/.bridge-token.tmp-4242-5-6", 120);
  put("~/.open-17890.html.tmp-4242-6-7", 120);
  put("~/bridge-token.tmp-1-2-3", 120);
  start();
  for (const std::string gone : {".config.json.tmp-4242-0-1234", ".resume_encrypted.tmp-4242-1-99",
                                 "core/.pipeline.cpp.tmp-4242-2-7", "tray/.tarvelo.html.tmp-4242-3-8",
                                 "~/.bridge-token.tmp-4242-5-6", "~/.open-17890.html.tmp-4242-6-7"})
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  for (const std::string kept : {".config.json.tmp-4242-4-5", "notes.tmp-1-2-3", ".config.json.tmp-backup",
                                 "tray/tarvelo.html", "~/bridge-token.tmp-1-2-3"})
    EXPECT_TRUE(fs::exists(at(kept))) << kept;
  EXPECT_NE(prog_->output().find("已清理上次中断的写入留下的 6 个临时文件"), std::string::npos) << prog_->output();
}

// The program killed at random moments of a storm of writes, again and
// again: every file it keeps stays whole, and the resume always decrypts.
TEST_F(Security, KilledAtAnyMomentOfAWriteStormNothingIsLost) {
  constexpr int KILLS = 50;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> wait_ms(0, 100);
  std::set<std::string> resumes_sent;
  int writes = 0;
  for (int round = 0; round < KILLS; ++round) {
    SCOPED_TRACE(round);
    start();
    if (round > 0) {
      // What the previous round left: whole files, a resume that decrypts.
      const json cfg = config();
      ASSERT_TRUE(cfg.is_object());
      const std::string resume = json_text::parse(with_token().Get("/api/bridge/resume")->body)["text"];
      if (files::exists(file(".resume_encrypted"))) {
        // Each resume that was sent counts, not just the last one answered: the kill can land
        // before or after the file is put in place. The first round has nothing to look at, hence
        // the check on round.
        EXPECT_TRUE(resumes_sent.count(resume)) << "the resume reads back as one that was saved: " << resume;
      }
      if (files::exists(file("config.json"))) {
        ASSERT_NO_THROW(json_text::parse(slurp(file("config.json"))));
      }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> round_writes{0};
    std::vector<std::thread> writers;
    std::mutex mu;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        // w is captured by value, since the loop changes it. Writer 0 saves resumes; writers 1 to
        // 3 each write their own key over and over, so a kill can meet a write of the settings as
        // well as one of the resume.
        httplib::Client c = with_token();
        for (int i = 0; !stop; ++i) {
          std::string body;
          if (w == 0) {
            const std::string text = "简历 " + std::to_string(round) + "-" + std::to_string(i) + std::string(2000, 'r');
            {
              std::lock_guard lk(mu);
              // Noted before the request is sent. The kill may come after the resume was stored
              // but before its answer arrived, and that text must then already be known.
              resumes_sent.insert(text);
            }
            body = json_text::dumps(json({{"key", "resume_text"}, {"value", text}}));
          } else {
            body = json_text::dumps(json({{"key", "k" + std::to_string(w)}, {"value", std::string(5000, 'v') + std::to_string(i)}}));
          }
          if (!c.Post("/api/bridge/save-setting", body, "application/json")) break;
          ++writes;
          ++round_writes;
        }
      });
    // The kill lands in the storm: after its first write, at a random moment.
    ASSERT_TRUE(eventually([&] { return round_writes.load() > 0; }, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
    prog_->kill_now();
    stop = true;
    // The writers use variables of this round by reference, so they must end before the round
    // does.
    for (auto& t : writers) t.join();
  }
  // The last round's files, after one more start.
  start();
  EXPECT_TRUE(config().is_object());
  if (files::exists(file(".resume_encrypted"))) {
    EXPECT_TRUE(resumes_sent.count(json_text::parse(with_token().Get("/api/bridge/resume")->body)["text"]));
  }
  EXPECT_GT(writes, KILLS) << "the storm wrote";
}

// Whoever listens on the port first (another user of the machine, say): a
// second start proves the peer instead of trusting it. Neither a squatter
// that answers like a bridge nor one that relays every request to the user's
// real instance on another port learns the token or a code, and the browser
// is not sent there; the run, which has no tray icon, ends with a status
// other than 0.
TEST_F(Security, AStrangerOnThePortGetsNeitherTheTokenNorACodeNorTheBrowser) {
  start();  // the user's real instance, on a port of its own
  const int real = prog_->port();
  const std::string status = with_token().Get("/api/bridge/status")->body;
  test::FakeServer mimic;
  mimic.set_handler([status](const test::RecordedRequest&) { return test::Reply::json(status); });
  test::FakeServer relay;
  relay.set_handler([real](const test::RecordedRequest& req) {
    httplib::Client c("127.0.0.1", real);
    httplib::Headers h;
    for (const auto& [k, v] : req.headers)
      if (k != "Host" && k != "host" && k != "Content-Length") h.emplace(k, v);
    h.emplace("Host", "127.0.0.1:" + std::to_string(real));
    auto r = req.method == "POST" ? c.Post(req.target, h, req.body, req.header("Content-Type").value_or("application/json"))
                                  : c.Get(req.target, h);
    return r ? test::Reply::json(r->body, r->status) : test::Reply::json("{}", 502);
  });

  for (test::FakeServer* stranger : {&mimic, &relay}) {
    SCOPED_TRACE(stranger == &mimic ? "a squatter that answers like a bridge" : "a relay to the real instance");
    TempDir bin{"tarvelo-sec-bin-"};
    const fs::path opened = bin.path() / "opened.txt";
    {
      std::ofstream script(bin.path() / "xdg-open");
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    ProgramOptions o = options();  // the same user: the same token
    o.port = stranger->port();
    o.args = {"--no-tray"};        // it would open the browser
    o.env["PATH"] = bin.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    Program second(o);
    const auto ended = second.wait_exit(60);
    ASSERT_TRUE(ended) << second.output();
    EXPECT_NE(*ended, 0);
    EXPECT_NE(second.output().find("端口 " + std::to_string(stranger->port()) + " 已被其他程序占用"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("已在运行"), std::string::npos) << second.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(opened)) << "the browser was sent to " << slurp(opened);
    ASSERT_FALSE(stranger->requests().empty());
    for (const auto& req : stranger->requests()) {
      std::string seen = req.method + " " + req.target + "\n" + req.body;
      for (const auto& [k, v] : req.headers) seen += "\n" + k + ": " + v;
      EXPECT_EQ(seen.find(token_), std::string::npos) << seen;
      EXPECT_EQ(seen.find("code="), std::string::npos) << seen;
      EXPECT_EQ(seen.find("X-Tarvelo-Token"), std::string::npos) << seen;
    }
  }
  EXPECT_TRUE(prog_->running());
}

// Another account of the same machine: it can read neither the token nor
// anything of the user's, and no route runs for it.
TEST_F(Security, AnotherUserOfTheMachineGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a second local user (CI runs as root)";
  const std::string user = "tvsec" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("useradd --no-create-home --shell /usr/sbin/nologin " + user + " 2>/dev/null").c_str()), 0);
  // Its destructor removes the user when the test returns, after a failed ASSERT too. It is
  // created after useradd succeeded, so it does not remove a user that was not made.
  struct Remove {
    std::string user;
    ~Remove() { std::system(("userdel " + user + " 2>/dev/null").c_str()); }
  } remove_user{user};
  // The folders above ours must be passable for the test to mean anything.
  ::chmod(home_.path().c_str(), 0755);
  ::chmod(app_.path().c_str(), 0755);
  start();
  // With the folders above open, a refusal has to come from the rights that the program sets on
  // its own folder and file.
  const std::string token_file = (home_.path() / ".config" / "tarvelo" / "bridge-token").string();
  auto as_other = [&](const std::string& command) {
    const std::string out = (home_.path() / "other.out").string();
    // The command stands in single quotes for sh -c and so must hold none itself. The redirection
    // is outside them and is done by the shell that runs as root, so the other user needs no right
    // to write the output. --clear-groups drops root's groups.
    const std::string cmd = "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups --reset-env sh -c '" +
                            command + "' > " + out + " 2>&1";
    const int rc = std::system(cmd.c_str());
    return std::make_pair(WEXITSTATUS(rc), slurp(out));
  };
  auto [rc, out] = as_other("cat " + token_file);
  EXPECT_NE(rc, 0) << out;
  EXPECT_EQ(out.find(token_), std::string::npos);
  std::tie(rc, out) = as_other("cat " + file("config.json").string() + " " + file(".resume_key").string());
  EXPECT_EQ(out.find(token_), std::string::npos);
  std::tie(rc, out) = as_other("cat /proc/" + std::to_string(prog_->pid()) + "/environ; tr \"\\0\" \" \" < /proc/" +
                               std::to_string(prog_->pid()) + "/cmdline");
  EXPECT_EQ(out.find(token_), std::string::npos) << out;

  const std::string base = "http://127.0.0.1:" + std::to_string(prog_->port());
  for (const char* route : {"/api/bridge/config", "/api/bridge/auth", "/api/bridge/resume", "/api/bridge/logs"}) {
    // The loopback port is open to each local user, so the connection succeeds and the bridge has
    // to refuse. The body goes to /dev/null, which leaves the three digits of the status as the
    // whole output.
    std::tie(rc, out) = as_other("curl -s -o /dev/null -w %{http_code} " + base + route);
    EXPECT_EQ(out, "403") << route;
  }
  std::tie(rc, out) = as_other("curl -s -o /dev/null -w %{http_code} -X POST -H Content-Type:application/json -d "
                               "\"{\\\"api_base\\\": \\\"http://evil.invalid\\\"}\" " + base + "/api/bridge/config");
  EXPECT_EQ(out, "403");
  std::tie(rc, out) = as_other("curl -s -o /dev/null -w %{http_code} -X POST -H Content-Type:application/json -d {} " +
                               base + "/api/bridge/restart");
  EXPECT_EQ(out, "403");
  EXPECT_TRUE(prog_->running());
  EXPECT_EQ(config()["api_base"], "");
}

}  // namespace
}  // namespace tarvelo
