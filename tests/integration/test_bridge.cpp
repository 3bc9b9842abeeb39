// The real program, headless, on a temporary APP_DIR: the bridge's request
// rules, its refusals, concurrency, restart, and what lands on disk.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/json_text.h"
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

// Compared byte for byte with the answer of the config route, so the order of the keys and the
// spacing count as well as the values. A new default has to be added here in the place where the
// program writes it.
const char* DEFAULTS_TEXT =
    R"({"daily_limit": 85, "time_windows": [["09:10", "10:10"], ["13:50", "14:50"], ["19:40", "20:40"], )"
    R"(["21:30", "22:30"]], "dry_run": false, "api_url": "", "token": "", "provider": "none", )"
    R"("api_key": "", "model": "", "api_base": ""})";

// Processes whose environment names this APP_DIR (the instances a restart
// started are not our children).
std::vector<int> processes_with_app_dir(const std::string& app_dir) {
  std::vector<int> out;
  // Entries in /proc/<pid>/environ end with a NUL byte. With the NUL in the needle the folder must
  // match to its end: a search for /tmp/a does not find a process whose folder is /tmp/ab.
  const std::string needle = std::string("TARVELO_APP_DIR=") + app_dir + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // /proc also holds entries such as "meminfo" and "self". Only names made of digits alone are
    // processes, and only those can go through std::stoi below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = slurp(e.path() / "environ") + '\0';
    // This test process is left out even if it carries the variable itself, because TearDown sends
    // SIGKILL to whatever pid comes back from here.
    if (env.find(needle) != std::string::npos && std::stoi(name) != static_cast<int>(::getpid()))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Googletest builds a new fixture for each test, so each one gets an empty app folder, a home of
// its own and a freshly started program. Tests act over HTTP through client(), then look at the
// files under app_ to see what was stored.
class BridgeTest : public ::testing::Test {
 protected:
  // The page is a copy, so a test can replace or delete it without touching the source tree.
  void SetUp() override {
    fs::create_directories(app_.path() / "tray");
    fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app_.path() / "tray" / "tarvelo.html");
    start();
  }
  // The order matters: the program this test started is dropped first, and the scan then finds
  // what a restart left running. Both happen before the temporary folders go, since members are
  // destroyed after TearDown.
  void TearDown() override {
    prog_.reset();
    // Instances that a restart started are not our children: end them too.
    for (int pid : processes_with_app_dir(app_.str())) ::kill(pid, SIGKILL);
  }

  ProgramOptions options() const {
    ProgramOptions o;
    o.app_dir = app_.str();
    // No real keyring, master key or desktop is touched.
    o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}};
    // These are taken out of the inherited environment, because the developer's own session would
    // otherwise reach the program: the bus address leads to the keyring, the two display variables
    // to the desktop.
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER", "GH_API", "GH_TOKEN"};
    return o;
  }
  // A test that starts the program a second time must reset prog_ first: the new Program is built
  // before the assignment drops the old one, so two would run on one folder. The ASSERT leaves
  // only this function, not the caller.
  void start() {
    prog_ = std::make_unique<Program>(options());
    ASSERT_TRUE(prog_->wait_ready(60)) << prog_->output();
  }
  // Makes a new client at each call, so threads share no connection and the port and token are the
  // ones prog_ gives at that moment. The token goes along with any headers a test adds; a refusal
  // then comes from the header under test, not from a missing token.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", prog_->port());
    c->set_default_headers({{test::TOKEN_HEADER, prog_->token()}});
    c->set_read_timeout(60);
    c->set_connection_timeout(30);
    return c;
  }
  httplib::Result post_json(const std::string& path, const std::string& body) const {
    return client()->Post(path.c_str(), body, "application/json");
  }
  // Throws when no answer comes, which googletest reports as a failure of the test. The status is
  // not looked at: the JSON of an error answer is returned like any other, so tests that care
  // about the status use client() directly.
  json get_json(const std::string& path) const {
    auto r = client()->Get(path.c_str());
    if (!r) throw std::runtime_error("no answer from " + path);
    return json_text::parse(r->body);
  }
  fs::path file(const std::string& name) const { return app_.path() / name; }

  // The folders are declared before prog_ and so destroyed after it: the program never outlives
  // the folder it writes in, even if TearDown did not reset it.
  TempDir app_{"tarvelo-bridge-"};
  TempDir home_{"tarvelo-home-"};
  std::unique_ptr<Program> prog_;
};

TEST_F(BridgeTest, StartsLogsItsAddressAndAnswersTheDefaults) {
  const std::string port = std::to_string(prog_->port());
  // Being ready to answer and having the log line captured are separate events, so the line is
  // waited for before the output is copied and compared.
  ASSERT_TRUE(eventually([&] { return prog_->output().find("网页服务已启动") != std::string::npos; }));
  const std::string out = prog_->output();
  // rfind with position 0 matches at the very start only, so this also shows that nothing is
  // printed before the version line.
  EXPECT_EQ(out.rfind("[Tarvelo] Tarvelo v2.2.2 启动\n", 0), 0u) << out;
  EXPECT_NE(out.find("[Tarvelo] 网页服务已启动: http://127.0.0.1:" + port + "\n"), std::string::npos) << out;
  // The program mirrors its log lines into tarvelo.log itself.
  EXPECT_NE(slurp(file("tarvelo.log")).find("[Tarvelo] Tarvelo v2.2.2 启动"), std::string::npos);

  auto r = client()->Get("/api/bridge/config");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(r->body, DEFAULTS_TEXT);
  // With no account stored the answer is an empty object, not one with empty fields.
  EXPECT_EQ(get_json("/api/bridge/auth"), json::object());
  EXPECT_EQ(get_json("/api/bridge/resume"), json({{"text", ""}}));
  EXPECT_FALSE(files::exists(file("config.json"))) << "reading writes nothing";
}

TEST_F(BridgeTest, ThePageIsReadAtEveryRequest) {
  auto r = client()->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, slurp(file("tray/tarvelo.html")));
  EXPECT_NE(r->get_header_value("Content-Type").find("text/html"), std::string::npos);

  // The program is already running and has served the old page once; a copy kept in memory would
  // show up here as the old text.
  files::write_file_atomic(file("tray/tarvelo.html"), "<p>replaced</p>");
  EXPECT_EQ(client()->Get("/")->body, "<p>replaced</p>");

  // A missing page costs only its own request: "/" answers 500, and the config route still answers
  // 200 afterwards.
  fs::remove(file("tray/tarvelo.html"));
  r = client()->Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(client()->Get("/api/bridge/config")->status, 200);
}

TEST_F(BridgeTest, TheThirdPartyNoticesAreServedAsTextFromTheResourceFolder) {
  // A run without them (a source tree) says where they come from.
  auto r = client()->Get("/third-party-notices.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(r->body.find("没有附带第三方组件声明"), std::string::npos) << r->body;

  // The byte order mark and the CRLF line ends are there to be lost: a route that read the file as
  // text and converted it would return a body that differs from this one.
  const std::string notices = "\xef\xbb\xbfTarvelo · 第三方组件声明\r\n组件：示例库\r\n版本：1.0\r\n";
  // Written while the program runs, so the change from 404 to 200 shows that the file is looked
  // for at the request and not once at the start.
  files::write_file_atomic(file("third-party-notices.txt"), notices);
  r = client()->Get("/third-party-notices.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, notices) << "as the file holds it";
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  // Tells the browser to keep to the declared text type instead of guessing another, such as HTML,
  // from the content.
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(BridgeTest, RequestsThatBreakTheBodyRulesAreRefusedAndStoreNothing) {
  struct Case {
    const char* path;
    const char* content_type;  // nullptr: none sent
    std::string body;
    int status;
  };
  // Three groups in order: a content type that is not JSON gives 415; text that does not parse
  // (cut short, empty, single quotes, a byte 0xff that UTF-8 does not allow) gives 400; JSON that
  // parses but has the wrong shape, a missing field or a key that is not text also gives 400.
  const Case cases[] = {
      {"/api/bridge/save-setting", "text/plain", R"({"key": "a", "value": 1})", 415},
      {"/api/bridge/save-setting", "application/x-www-form-urlencoded", "key=a&value=1", 415},
      {"/api/bridge/save-setting", nullptr, R"({"key": "a", "value": 1})", 415},
      {"/api/bridge/config", "text/html", R"({"model": "x"})", 415},
      {"/api/bridge/auth", "text/plain", "{}", 415},
      {"/api/bridge/save-setting", "application/json", R"({"key": )", 400},
      {"/api/bridge/save-setting", "application/json", "", 400},
      {"/api/bridge/config", "application/json", "{'model': 'x'}", 400},
      {"/api/bridge/auth", "application/json", std::string("{\"email\": \"\xff\"}"), 400},
      // What the client sent is wrong: a 400 that says what, not a failure.
      {"/api/bridge/save-setting", "application/json", R"({"key": "a"})", 400},
      {"/api/bridge/save-setting", "application/json", R"({"value": 1})", 400},
      {"/api/bridge/save-setting", "application/json", "null", 400},
      {"/api/bridge/save-setting", "application/json", "5", 400},
      {"/api/bridge/save-setting", "application/json", R"("text")", 400},
      {"/api/bridge/save-setting", "application/json", R"([{"key": "a", "value": 1}])", 400},
      {"/api/bridge/save-setting", "application/json", R"({"key": ["a"], "value": 1})", 400},
      {"/api/bridge/save-setting", "application/json", R"({"key": 7, "value": 1})", 400},
      {"/api/bridge/save-setting", "application/json", R"({"key": null, "value": 1})", 400},
      {"/api/bridge/config", "application/json", "[1, 2]", 400},
      {"/api/bridge/config", "application/json", "null", 400},
      {"/api/bridge/auth", "application/json", "3", 400},
      {"/api/bridge/pipeline-step", "application/json", R"({"data": "{}"})", 400},
      {"/api/bridge/call-api", "application/json", R"({"method": "GET"})", 400},
      {"/api/bridge/call-api", "application/json", R"({"endpoint": "/v1/x"})", 400},
      {"/api/bridge/process-job", "application/json", "[]", 400},
      {"/api/bridge/provider/test", "application/json", R"("x")", 400},
      {"/api/bridge/autostart", "application/json", "{}", 400},
      {"/api/bridge/resume/versions/save", "application/json", "[]", 400},
      {"/api/bridge/history/delete", "application/json", "[]", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.content_type ? c.content_type : "(none)") + " " + c.body);
    httplib::Headers headers;
    httplib::Result r = c.content_type ? client()->Post(c.path, c.body, c.content_type)
                                       : client()->Post(c.path, headers, c.body, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json answer = json_text::parse(r->body);
    ASSERT_TRUE(answer.contains("error")) << r->body;
    // Said in Chinese (the JSON parser's own details may follow).
    const std::string why = answer["error"];
    // Common Chinese characters take three bytes in UTF-8 with a first byte from 0xE4 to 0xE9, for
    // example E8 AF B7 for 请, and continuation bytes stay below 0xC0. The cast is needed because
    // char may be signed, where 0xE4 would read as -28 and never pass.
    EXPECT_TRUE(std::any_of(why.begin(), why.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0xE4; }))
        << why;
  }
  EXPECT_EQ(prog_->output().find("请求失败"), std::string::npos) << "no client error is logged as a failure";
  // No case got as far as a save: the file, which is first written by a successful one, does not
  // exist, and the defaults still come back unchanged.
  EXPECT_FALSE(files::exists(file("config.json")));
  EXPECT_EQ(client()->Get("/api/bridge/config")->body, DEFAULTS_TEXT);
}

TEST_F(BridgeTest, PresentFieldsPassUnchangedAndAbsentOnesTakeTheirDefaults) {
  // {} for the account stores two empty texts.
  auto r = post_json("/api/bridge/auth", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json_text::parse(r->body), json({{"ok", true}}));
  // Read from the disk and not through the bridge, because the two differ here: the file holds two
  // empty texts, while the route below reports them as no account at all.
  json stored = json_text::parse(slurp(file("config.json")));
  EXPECT_EQ(stored["auth_email"], "");
  EXPECT_EQ(stored["auth_token"], "");
  EXPECT_EQ(get_json("/api/bridge/auth"), json::object());

  // JSON content types with parameters or a +json suffix are JSON.
  ASSERT_EQ(client()->Post("/api/bridge/save-setting", R"({"key": "list", "value": [1, {"a": null}]})",
                           "application/json; charset=utf-8")->status, 200);
  // The key "7" as text is accepted and its false value kept; the number 7 as a key is among the
  // cases refused with 400 above.
  ASSERT_EQ(client()->Post("/api/bridge/save-setting", R"({"key": "7", "value": false})",
                           "application/merge-patch+json")->status, 200);
  ASSERT_EQ(post_json("/api/bridge/auth", R"({"email": "me@example.com", "token": "tok-1"})")->status, 200);
  json cfg = get_json("/api/bridge/config");
  EXPECT_EQ(cfg["list"], json::parse(R"([1, {"a": null}])"));
  EXPECT_EQ(cfg["7"], false);
  EXPECT_EQ(get_json("/api/bridge/auth"), json({{"email", "me@example.com"}, {"token", "tok-1"}}));

  auto d = client()->Delete("/api/bridge/auth");
  ASSERT_TRUE(d);
  EXPECT_EQ(json_text::parse(d->body), json({{"ok", true}}));
  EXPECT_EQ(get_json("/api/bridge/auth"), json::object());
  stored = json_text::parse(slurp(file("config.json")));
  // Signing out removes the two keys rather than emptying them, unlike the save of {} earlier in
  // this test, and leaves the other settings in the file as they were.
  EXPECT_FALSE(stored.contains("auth_email"));
  EXPECT_FALSE(stored.contains("auth_token"));
  EXPECT_EQ(stored["list"], cfg["list"]);
}

TEST_F(BridgeTest, UnknownPathsAnswer404AndUnknownMethods405AsJson) {
  std::vector<std::pair<httplib::Result, int>> answers;
  answers.emplace_back(client()->Get("/api/bridge/nothing"), 404);
  answers.emplace_back(client()->Get("/favicon.ico"), 404);
  answers.emplace_back(client()->Put("/api/bridge/config", "{}", "application/json"), 405);
  // The same unknown path that answers 404 to a GET answers 405 to a POST, so the method decides
  // which of the two a client sees.
  answers.emplace_back(client()->Post("/api/bridge/nothing", "{}", "application/json"), 405);
  for (auto& [r, status] : answers) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_TRUE(json_text::parse(r->body).contains("error")) << r->body;
  }
}

TEST_F(BridgeTest, LogCountRules) {
  const json all = get_json("/api/bridge/logs");
  ASSERT_TRUE(all.is_array());
  // With fewer than two lines the next check could not tell a count that was applied from one that
  // was ignored.
  ASSERT_GE(all.size(), 2u) << all.dump();
  EXPECT_EQ(get_json("/api/bridge/logs?count=1").size(), 1u);
  // A count that is not a whole number is ignored and gives the same list as no count. Comparing
  // with the list fetched at the beginning also relies on these requests adding no log lines of
  // their own.
  EXPECT_EQ(get_json("/api/bridge/logs?count=abc"), all);
  EXPECT_EQ(get_json("/api/bridge/logs?count="), all);
  EXPECT_EQ(get_json("/api/bridge/logs?count=1.5"), all);
}

TEST_F(BridgeTest, RequestsFromElsewhereAreRefused) {
  const std::string p = std::to_string(prog_->port());
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  // Host must give a local name and the bridge's own port; Origin, when sent, must match in
  // scheme, name and port, so https or another port on the same machine is refused. The rows that
  // expect 200 keep the test from passing on a bridge that refuses everything.
  const std::vector<Case> cases = {
      {"foreign host", "GET", "/api/bridge/config", {{"Host", "evil.example:" + p}}, 403},
      {"foreign host, the page", "GET", "/", {{"Host", "evil.example:" + p}}, 403},
      {"right name, wrong port", "GET", "/api/bridge/config", {{"Host", "127.0.0.1:1"}}, 403},
      {"no port", "GET", "/api/bridge/config", {{"Host", "localhost"}}, 403},
      {"localhost", "GET", "/api/bridge/config", {{"Host", "localhost:" + p}}, 200},
      {"foreign origin", "GET", "/api/bridge/config", {{"Origin", "http://evil.example"}}, 403},
      {"origin on another port", "GET", "/api/bridge/auth", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", "GET", "/api/bridge/config", {{"Origin", "null"}}, 403},
      {"https origin", "GET", "/api/bridge/config", {{"Origin", "https://127.0.0.1:" + p}}, 403},
      {"own origin", "GET", "/api/bridge/config", {{"Origin", "http://127.0.0.1:" + p}}, 200},
      {"own origin by name", "GET", "/api/bridge/config", {{"Origin", "http://localhost:" + p}}, 200},
      {"cross-site fetch", "GET", "/api/bridge/config", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-origin fetch", "GET", "/api/bridge/config", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"a navigation to the page", "GET", "/", {{"Sec-Fetch-Site", "none"}}, 200},
      {"cross-site write", "POST", "/api/bridge/save-setting", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"foreign-origin write", "POST", "/api/bridge/save-setting", {{"Origin", "http://evil.example"}}, 403},
      {"foreign-origin restart", "POST", "/api/bridge/restart", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result r = c.method == "GET"
                            ? client()->Get(c.path.c_str(), c.headers)
                            : client()->Post(c.path.c_str(), c.headers, R"({"key": "evil", "value": 1})",
                                             "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // The refused writes carried the key "evil"; its absence shows that they were stopped before the
  // save and not merely answered with 403 after it.
  EXPECT_FALSE(get_json("/api/bridge/config").contains("evil"));
  EXPECT_TRUE(prog_->running()) << "the refused restart must not have run";
}

TEST_F(BridgeTest, BodiesBeyondEightMebibytesAreRefused) {
  const std::string tail = "\"}";
  // 8 * 1024 * 1024 = 8388608 bytes. The request below announces 8388609, one more than is
  // allowed, and the second half of the test sends exactly 8388608.
  const std::size_t limit = 8u * 1024u * 1024u;
  // Refused on its announced length, before a byte of it is read: the answer
  // comes while the client still holds the body back.
  const std::string head = "POST /api/bridge/save-setting HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(prog_->port()) +
                           "\r\n" + test::TOKEN_HEADER + ": " + prog_->token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n";
  const std::string answer = test::exchange(prog_->port(), head, 10);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  // The announced body was never read, so the connection cannot be used again: bytes sent later
  // would be taken for the next request.
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_FALSE(get_json("/api/bridge/config").contains("big"));

  // A body of exactly 8 MiB is read whole and reaches its operation (here the
  // relay, which refuses the endpoint; the settings file itself is bounded
  // far below).
  const std::string relay_head = R"({"method": "GET", "endpoint": "no-slash", "body": ")";
  // The filler is what remains of the limit after the opening and the closing two characters, so
  // the whole body is exactly 8388608 bytes and still valid JSON.
  const std::string at_limit = relay_head + std::string(limit - relay_head.size() - tail.size(), 'y') + tail;
  auto r = post_json("/api/bridge/call-api", at_limit);
  ASSERT_TRUE(r);
  // The relay answers 200 even when it refuses the endpoint; the refusal is in the "error" field.
  // That message shows the body was parsed to its end, past the filler.
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(json_text::parse(r->body)["error"].get<std::string>().find("path"), std::string::npos) << r->body;
}

TEST_F(BridgeTest, HundredConcurrentSavesOfDistinctKeysAreAllKept) {
  constexpr int N = 100;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      auto c = client();
      {
        // The threads wait here until all have been created, so the saves overlap as much as
        // possible. The predicate covers a thread that arrives after the signal: it finds go
        // already true and does not wait.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      auto r = c->Post("/api/bridge/save-setting",
                       R"({"key": "k)" + std::to_string(i) + R"(", "value": )" + std::to_string(i) + "}",
                       "application/json");
      if (r && r->status == 200) ++ok;
      else std::fprintf(stderr, "fail %d %s\n", r ? r->status : -1, r ? r->body.c_str() : httplib::to_string(r.error()).c_str());
    });
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), N);
  // Each save changes one key of the same file. If two saves read it at the same time and each
  // wrote back its own version, one key would be lost although both had answered 200, so the file
  // is checked as well as the count of answers.
  json cfg = json_text::parse(slurp(file("config.json")));
  for (int i = 0; i < N; ++i) EXPECT_EQ(cfg["k" + std::to_string(i)], i) << i;
}

TEST_F(BridgeTest, AStalledRequestNeverHoldsUpTheOthers) {
  // Many connections that send half a body and wait: a fixed pool of workers
  // would be used up by them, a thread per connection is not.
  constexpr int STALLED = 48;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < STALLED; ++i)
    threads.emplace_back([&] {
      auto c = client();
      c->Post(
          "/api/bridge/save-setting", 64,
          [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              // 18 is the length of this text, out of the 64 bytes announced: the server is left
              // waiting for the other 46.
              sink.write("{\"key\": \"stalled\",", 18);
              // Counted only after the first bytes have been handed over, so the test does not go
              // on while some of the connections have yet to send anything.
              ++started;
              std::unique_lock lk(mu);
              cv.wait(lk, [&] { return release; });
              return false;  // give up the request
            }
            return false;
          },
          "application/json");
    });
  ASSERT_TRUE(eventually([&] { return started.load() == STALLED; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the server take them all up
  auto r = client()->Get("/api/bridge/config");
  // The answer is taken while the 48 requests are still held open, and judged only after they have
  // been released and joined. If the server were blocked, the client's read timeout would give an
  // empty result here and not a hang.
  const bool answered = r && r->status == 200;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(answered);
}

TEST_F(BridgeTest, SecretsAndTheResumeNeverLieInClearInAnyFile) {
  const std::string resume = "王五的简历 · 独一无二的标记 QX7-resume-marker";
  ASSERT_EQ(post_json("/api/bridge/save-setting",
                      json_text::dumps(json({{"key", "resume_text"}, {"value", resume}})))->status, 200);
  ASSERT_EQ(post_json("/api/bridge/config", R"({"api_key": "sk-QX7-secret-key", "token": "QX7-backend-token"})")->status, 200);
  ASSERT_EQ(post_json("/api/bridge/auth", R"({"email": "a@b.c", "token": "QX7-account-token"})")->status, 200);

  EXPECT_EQ(get_json("/api/bridge/resume")["text"], resume);
  json cfg = get_json("/api/bridge/config");
  EXPECT_EQ(cfg["api_key"], "sk-QX7-secret-key");
  // The setting that was saved as text is now only a marker; the resume itself is reached through
  // its own route and lies in .resume_encrypted.
  EXPECT_EQ(cfg["resume_text"], "encrypted");

  const std::string token = slurp(file(".resume_encrypted"));
  // A Fernet token starts with the version byte 0x80 and a 64-bit time in seconds whose upper four
  // bytes are zero for present dates. 80 00 00 00 00 in URL-safe base64 begins with "gAAAAA".
  EXPECT_EQ(token.rfind("gAAAAA", 0), 0u) << "a Fernet token";
  // Owner-only files: the mode here; on Windows the access list, which the
  // Windows layer's own tests read back through Win32.
  if (!test::program_is_emulated()) {
    // The whole mode is compared, not just the owner's bits, so any right for the group or for
    // others, 0640 for example, fails.
    for (const auto& f : {"config.json", ".resume_key", ".resume_encrypted"})
      EXPECT_EQ(fs::status(file(f)).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
          << f;
  }
  // Walks the folder to its full depth, so the log and any file left over from a write are
  // searched along with the settings.
  for (const auto& e : fs::recursive_directory_iterator(app_.path())) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = slurp(e.path());
    for (const char* secret : {"QX7-resume-marker", "独一无二", "sk-QX7-secret-key", "QX7-backend-token", "QX7-account-token"})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path() << " holds " << secret;
  }
  if (test::program_is_emulated()) {
    // On Windows the resume's key is sealed for the user by the system
    // (DPAPI): a blob of version 1 (the provider's id that follows is
    // Windows' own, or Wine's), never the key itself, which is 44
    // characters of URL-safe base64.
    const std::string sealed = slurp(file(".resume_key"));
    // The length 4 is given because the text holds NUL bytes; without it the string would end
    // after the first byte.
    EXPECT_EQ(sealed.substr(0, 4), std::string("\x01\x00\x00\x00", 4)) << "a DPAPI blob";
    EXPECT_GT(sealed.size(), 44u + 20u);
    EXPECT_NE(sealed.find('\0'), std::string::npos) << "binary, not a key in text";
  } else {
    // The master key lives outside APP_DIR, under the user's config folder.
    EXPECT_TRUE(fs::exists(home_.path() / ".config" / "tarvelo"));
  }

  // Everything survives a new run of the program.
  prog_.reset();
  // The same two folders are used again, so the new run has to find its keys where the first one
  // left them and decrypt with them.
  start();
  EXPECT_EQ(get_json("/api/bridge/resume")["text"], resume);
  EXPECT_EQ(get_json("/api/bridge/config")["api_key"], "sk-QX7-secret-key");
  EXPECT_EQ(get_json("/api/bridge/auth")["token"], "QX7-account-token");
}

TEST_F(BridgeTest, RestartAnswersAtOnceStartsANewInstanceAndEndsWithZero) {
  ASSERT_EQ(post_json("/api/bridge/save-setting", R"({"key": "model", "value": "kept"})")->status, 200);
  const int old_pid = prog_->pid();
  auto r = post_json("/api/bridge/restart", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json_text::parse(r->body), json({{"ok", true}}));

  // An exit status of 0 is required, and an empty result, which means the program was still
  // running after 60 seconds, fails too.
  EXPECT_EQ(prog_->wait_exit(60), std::optional<int>(0));
  // Counts the starts recorded in the log, which has to be appended to across the restart: one
  // line from SetUp and one from the new instance make 2. A log begun afresh would stay at 1.
  auto count_starts = [&] {
    const std::string log = slurp(file("tarvelo.log"));
    std::size_t n = 0;
    for (auto at = log.find("Tarvelo v2.2.2 启动"); at != std::string::npos; at = log.find("Tarvelo v2.2.2 启动", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count_starts() == 2; }, 60)) << slurp(file("tarvelo.log"));
  std::vector<int> others;
  EXPECT_TRUE(eventually([&] {
    // The new instance is no child of this test, so prog_ knows nothing of it; its environment is
    // the only trace to find it by.
    others = processes_with_app_dir(app_.str());
    return !others.empty();
  }));
  for (int pid : others) EXPECT_NE(pid, old_pid);
  // The new instance serves the same settings on the same port.
  EXPECT_TRUE(eventually([&] {
    // prog_ stands for a process that has ended, but client() still takes the port and token from
    // it, so an answer shows that both hold for the new instance. Until that one listens there is
    // no result, hence the check of g first.
    auto g = client()->Get("/api/bridge/config");
    return g && g->status == 200 && json_text::parse(g->body)["model"] == "kept";
  }, 60));
}

}  // namespace
}  // namespace tarvelo

namespace tarvelo {
namespace {

// The same settings as BridgeTest::options(), for tests that run programs without the fixture. It
// copies no page into the app folder: tests that need one do so themselves.
ProgramOptions headless(const TempDir& app, const TempDir& home) {
  ProgramOptions o;
  o.app_dir = app.str();
  o.env = {{"HOME", home.str()}, {"XDG_CONFIG_HOME", (home.path() / ".config").string()}};
  o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER", "GH_API", "GH_TOKEN"};
  return o;
}

// Without a tray icon the bridge is all a run does: when its port is held by
// another program, it says so in Chinese before the two failure lines and
// ends with a status other than 0.
TEST(BridgeStartFailure, APortHeldByAnotherProgramIsSaidInChineseAndARunWithoutTheTrayEnds) {
  test::FakeServer other;  // holds the port
  TempDir app{"tarvelo-bridge-busy-"}, home{"tarvelo-home-"};
  ProgramOptions o = headless(app, home);
  // The server took its port before the program starts, so the program finds it in use at its
  // first try.
  o.port = other.port();
  Program prog(o);
  const auto status = prog.wait_exit(60);
  ASSERT_TRUE(status) << "still running, doing nothing: " << prog.output();
  EXPECT_NE(*status, 0);
  const std::string out = prog.output();
  const auto said = out.find("[Tarvelo] 端口 " + std::to_string(other.port()) + " 已被其他程序占用，Tarvelo 的网页服务无法启动。");
  const auto first = out.find("[Tarvelo] 网页服务启动失败: ");
  ASSERT_NE(said, std::string::npos) << out;
  ASSERT_NE(first, std::string::npos) << out;
  // The positions are compared because the order is part of the promise: the plain explanation
  // comes before the technical failure line.
  EXPECT_LT(said, first);
  EXPECT_NE(out.find(std::to_string(other.port()), first), std::string::npos) << out;
  EXPECT_LT(first, out.find("[Tarvelo] 网页服务错误详情"));
  EXPECT_LT(first, out.find("[Tarvelo] 网页服务无法启动，又没有托盘图标：Tarvelo 退出"));
  EXPECT_EQ(out.find("网页服务已启动"), std::string::npos) << "no start is claimed: " << out;
  // The one request it got was the challenge of the look at who holds the port.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].path, "/api/bridge/hello");
}

// A stand-in xdg-open on PATH that notes its argument and ends with `status`.
struct StandInBrowser {
  // Writes the script so that it adds its first argument to opened.txt, one line per call, and
  // marks it executable. The file is closed first, because Linux refuses to run a program that is
  // still open for writing.
  explicit StandInBrowser(int status = 0) {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\nexit " << status << "\n";
    script.close();
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  }
  // Nothing creates this file but the script, so its existence tells a test that the browser was
  // called.
  fs::path opened() const { return bin.path() / "opened.txt"; }
  std::string path_variable() const {
    // The folder comes first, so this xdg-open is found before the system's own; the rest of PATH
    // stays, with a plain default if it is not set.
    return bin.str() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  TempDir bin{"tarvelo-bin-"};
};

TEST(SecondStart, OpensThePageOfTheRunningInstanceWithAOneTimeCodeAndEndsWithZero) {
  TempDir app{"tarvelo-bridge-second-"}, home{"tarvelo-home-"};
  fs::create_directories(app.path() / "tray");
  fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app.path() / "tray" / "tarvelo.html");
  Program first(headless(app, home));
  ASSERT_TRUE(first.wait_ready(60)) << first.output();

  StandInBrowser browser;
  ProgramOptions o = headless(app, home);
  // Sharing the port and both folders is what makes this a second start: the port is taken, and
  // the one holding it is the same user's Tarvelo.
  o.port = first.port();
  o.args = {"--no-tray"};  // the browser is opened
  o.env["PATH"] = browser.path_variable();
  Program second(o);
  EXPECT_EQ(second.wait_exit(60), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(eventually([&] { return fs::exists(browser.opened()); }, 30));
  // The running instance's page, through the launcher file whose address
  // carries a one-time code, never the token.
  const std::string launcher = slurp(browser.opened());
  ASSERT_EQ(launcher.rfind("file:///", 0), 0u) << launcher;
  const std::string page = slurp(launcher.substr(7, launcher.size() - 8));
  const std::string mark = first.base_url() + "/?code=";
  const auto at = page.find(mark);
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_EQ(page.find(first.token()), std::string::npos);
  // Takes the 54 characters after the mark as the code. If the program's codes change in length
  // this number must follow, or the trade below sends a wrong code.
  const std::string code = page.substr(at + mark.size(), 54);
  EXPECT_NE(second.output().find("Tarvelo 已在运行（" + first.base_url() + "/）"), std::string::npos) << second.output();
  EXPECT_TRUE(first.running()) << "the first instance goes on";
  // The code opens the first instance's page once.
  auto c = httplib::Client("127.0.0.1", first.port());
  const std::string trade = json_text::dumps(json::object({{"code", code}}));
  // This client sends no token header: the code is all it shows, as for a browser that has just
  // opened the page. The second trade of the same code gets 403 because the first one used it up.
  auto r = c.Post("/api/bridge/page-key", trade, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(c.Post("/api/bridge/page-key", trade, "application/json")->status, 403);
}

// A browser that does not open is said in Chinese, with why (here xdg-open
// finds no browser that would start: its status 3).
TEST(SecondStart, ABrowserThatDoesNotOpenIsSaidInTheLog) {
  if (test::program_is_emulated()) GTEST_SKIP() << "Wine's browser hands the address on without waiting for it";
  TempDir app{"tarvelo-bridge-nobrowser-"}, home{"tarvelo-home-"};
  fs::create_directories(app.path() / "tray");
  fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app.path() / "tray" / "tarvelo.html");
  Program first(headless(app, home));
  ASSERT_TRUE(first.wait_ready(60)) << first.output();
  StandInBrowser browser(3);
  ProgramOptions o = headless(app, home);
  o.port = first.port();
  o.args = {"--no-tray"};
  o.env["PATH"] = browser.path_variable();
  Program second(o);
  // A browser that fails is no failure of the start: the running instance was found, so the status
  // is still 0 and the trouble is only logged.
  EXPECT_EQ(second.wait_exit(60), std::optional<int>(0)) << second.output();
  // Checked at once, without waiting as in the test above: the message expected next depends on
  // the script's exit status, so the script must have ended before the program did.
  EXPECT_TRUE(fs::exists(browser.opened()));
  EXPECT_NE(second.output().find("[Tarvelo] 没能打开浏览器：系统里没有设置默认浏览器，或者设置的浏览器都没能启动（"),
            std::string::npos)
      << second.output();
  // On this path the address was not opened, and printing it for the user to copy would put a code
  // that still works into the log.
  EXPECT_EQ(second.output().find("?code="), std::string::npos) << "no code in the log";
}

}  // namespace
}  // namespace tarvelo
