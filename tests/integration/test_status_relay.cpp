// The status, log and relay routes through the real program over loopback,
// with a fake backend behind the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

// Asks one running program for its status, its log lines and relayed calls, and compares them with
// files and backend answers set up beforehand. The suite shares a single folder, backend and
// program: the count and log files are written before the program starts, and TZ is set before the
// date keys are made. Because the program may add to the log meanwhile, the log checks allow extra
// lines at the end. SetUp empties the backend's request record, so the request counts in a test
// belong to that test alone.
std::string date_key(double epoch) {
  auto t = clock::local_time(epoch);
  char buf[32];
  // Zero-padded to the form of the keys in daily_count.json, such as 2020-01-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// The fixture's state is static because gtest makes a new fixture object for each test, while the
// program is started only once.
class StatusRelayRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The program and this test agree on the local date through TZ.
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library of this process take up the changed TZ; the program gets the same zone
    // through its environment below.
    tzset();
    dir_ = new test::TempDir();
    backend_ = new test::FakeServer();
    // Read once, so that both date keys come from the same instant.
    double now = clock::now_epoch();
    // Today's and tomorrow's key, so a midnight between writing and asking
    // changes nothing.
    files::write_file_atomic(dir_->path() / "daily_count.json",
                             "{\"2020-01-01\": 3, \"" + date_key(now) + "\": 86, \"" +
                                 date_key(now + 86400) + "\": 86}");
    // Covers three line endings, CRLF, LF and U+2028, and one byte that is not valid UTF-8.
    files::write_file_atomic(dir_->path() / "tarvelo.log",
                             "[Tarvelo] first\r\n[Tarvelo] second\xff\n[Tarvelo] third\u2028fourth\n");
    test::ProgramOptions o;
    o.app_dir = dir_->str();
    o.env["TARVELO_API"] = backend_->base_url();
    o.env["TZ"] = "Asia/Shanghai";
    program_ = new test::Program(o);
    ASSERT_TRUE(program_->wait_ready(60)) << program_->output();
  }
  static void TearDownTestSuite() {
    // The program goes first, since it still uses the backend and the folder while it runs.
    delete program_;
    delete backend_;
    delete dir_;
  }
  void SetUp() override { backend_->clear_requests(); }

  // Returns a new client with the token already set, so no connection is shared between requests.
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", program_->port());
    c.set_default_headers({{test::TOKEN_HEADER, program_->token()}});
    c.set_connection_timeout(30);
    c.set_read_timeout(60);
    return c;
  }
  // The JSON describes the call to relay: a method, an endpoint and optionally a body, which is
  // itself a string.
  static httplib::Result post(const json& body) {
    return client().Post("/api/bridge/call-api", json_text::dumps(body), "application/json");
  }

  static test::TempDir* dir_;
  static test::FakeServer* backend_;
  static test::Program* program_;
};
test::TempDir* StatusRelayRoutes::dir_ = nullptr;
test::FakeServer* StatusRelayRoutes::backend_ = nullptr;
test::Program* StatusRelayRoutes::program_ = nullptr;

TEST_F(StatusRelayRoutes, StatusRouteAnswersTheRecord) {
  auto r = client().Get("/api/bridge/status");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 200) << r->body;
  auto s = json_text::parse(r->body);
  // Only today's entry counts: adding the 3 from 2020 would give 89.
  EXPECT_EQ(s["daily_count"], 86);
  EXPECT_EQ(s["daily_limit"], 85);
  // 85 - 86 = -1; the remainder is not cut off at zero.
  EXPECT_EQ(s["remaining"], -1);
  ASSERT_TRUE(s["next_window"].is_string());
  const std::string nw = s["next_window"];
  // The program runs on the real time of day, so any of the windows may be next, or 明天 once none
  // is left today.
  EXPECT_TRUE(nw == "09:10" || nw == "13:50" || nw == "19:40" || nw == "21:30" || nw == "明天") << nw;
  EXPECT_EQ(s["breaker_failures"], 0);
  EXPECT_EQ(s["breaker_paused"], false);
  EXPECT_EQ(s["provider"], "none");
  EXPECT_EQ(s["version"], "2.2.0");
  std::vector<std::string> keys;
  // Relies on json keeping the order of insertion; sorted keys would begin with app_version.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The record's fields first, in order; what the page shows besides after them.
  keys.resize(std::min<std::size_t>(keys.size(), 8));
  EXPECT_EQ(keys, (std::vector<std::string>{"daily_count", "daily_limit", "remaining", "next_window",
                                            "breaker_failures", "breaker_paused", "provider", "version"}));
  EXPECT_EQ(s["app_version"], "2.2.2");
}

TEST_F(StatusRelayRoutes, LogsRouteSplitsLinesAndAppliesTheCount) {
  struct Case {
    std::string query;
    json want_prefix;
  };
  // Four lines from three line feeds: the carriage return is dropped, the invalid byte becomes
  // U+FFFD, and U+2028 ends a line like any other break.
  const json all = json::array({"[Tarvelo] first", "[Tarvelo] second\uFFFD", "[Tarvelo] third", "fourth"});
  // A missing, empty, zero or non-numeric count gives everything, as does one larger than the log.
  // A negative count skips lines from the front: -1 drops the first, and -4 drops all four written
  // here.
  const std::vector<Case> cases = {
      {"", all},          {"?count=200", all}, {"?count=0", all},
      {"?count=abc", all}, {"?count=", all},    {"?count=-1", json::array({"[Tarvelo] second\uFFFD",
                                                                          "[Tarvelo] third", "fourth"})},
      {"?count=-4", json::array()},
  };
  for (const auto& c : cases) {
    auto r = client().Get("/api/bridge/logs" + c.query);
    ASSERT_TRUE(r) << c.query;
    ASSERT_EQ(r->status, 200) << c.query << " " << r->body;
    auto got = json_text::parse(r->body);
    ASSERT_TRUE(got.is_array()) << r->body;
    // Lines the program may mirror into the file after ours come later.
    ASSERT_GE(got.size(), c.want_prefix.size()) << c.query << " " << r->body;
    for (std::size_t i = 0; i < c.want_prefix.size(); ++i)
      EXPECT_EQ(got[i], c.want_prefix[i]) << c.query << " " << r->body;
    if (c.want_prefix.empty() && got.size() > 0) {
      // Only lines beyond our four may appear for -4.
      for (const auto& line : got) EXPECT_EQ(line.get<std::string>().find("[Tarvelo] first"), std::string::npos);
    }
  }
  // The last two lines are the file's last two lines.
  auto r = client().Get("/api/bridge/logs?count=2");
  ASSERT_TRUE(r);
  auto got = json_text::parse(r->body);
  auto full = json_text::parse(client().Get("/api/bridge/logs?count=0")->body);
  // A positive count is taken from the end, unlike the negative ones above.
  ASSERT_EQ(got.size(), 2u) << r->body;
  ASSERT_GE(full.size(), 2u);
  EXPECT_EQ(got[1], full[full.size() - 1]);
}

TEST_F(StatusRelayRoutes, RelayWithoutBodySendsNoBodyButTheJsonContentType) {
  backend_->on("POST", "/v1/experiments/active", test::Reply::json(R"({"experiments": [], "名": "值"})"));
  auto r = post({{"method", "POST"}, {"endpoint", "/v1/experiments/active"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The non-ASCII key and value must come through the relay unchanged.
  EXPECT_EQ(json_text::parse(r->body), json::parse(R"({"experiments": [], "名": "值"})"));
  auto reqs = backend_->requests_to("/v1/experiments/active");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_FALSE(reqs[0].announces_content());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // header() gives an optional, so this tells an absent header from an empty one.
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
}

TEST_F(StatusRelayRoutes, RelayForwardsTheBodyAndTheUpperCasedMethod) {
  backend_->on("PATCH", "/v1/profile", test::Reply::json("[true, 2]"));
  // The body is passed as text, and the backend must receive exactly that text, not a reformatted
  // copy.
  auto r = post({{"method", "patch"}, {"endpoint", "/v1/profile?lang=zh"}, {"body", R"({"城市": "上海"})"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json_text::parse(r->body), json::parse("[true, 2]"));
  // Looked up by path alone, while target below still carries the query.
  auto reqs = backend_->requests_to("/v1/profile");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/v1/profile?lang=zh");
  EXPECT_EQ(reqs[0].body, R"({"城市": "上海"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
}

TEST_F(StatusRelayRoutes, RelayErrorStatusIsAnErrorObjectAndANonJsonAnswerFailsTheRoute) {
  backend_->on("GET", "/v1/nothing", test::Reply::json(R"({"detail": "gone"})", 404));
  auto r = post({{"method", "GET"}, {"endpoint", "/v1/nothing"}});
  ASSERT_TRUE(r);
  // The relay itself worked, so the route answers 200 and the backend's 404 becomes an error
  // object.
  ASSERT_EQ(r->status, 200) << r->body;
  auto e = json_text::parse(r->body);
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e.size(), 2u) << r->body;  // the user's words and the technical detail
  EXPECT_TRUE(e["error"].is_string()) << r->body;
  EXPECT_TRUE(e["detail"].is_string()) << r->body;

  backend_->on("GET", "/v1/page", test::Reply::text("<html>not json</html>"));
  r = post({{"method", "GET"}, {"endpoint", "/v1/page"}});
  ASSERT_TRUE(r);
  // Unlike an error status from the backend, a successful answer that is not JSON fails the route
  // itself.
  EXPECT_EQ(r->status, 500) << r->body;
  // Nor is an answer with NaN: the page could not read it back.
  backend_->on("GET", "/v1/score", test::Reply::json(R"({"score": NaN, "max": Infinity})"));
  r = post({{"method", "GET"}, {"endpoint", "/v1/score"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  // The server goes on serving.
  auto s = client().Get("/api/bridge/status");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
}

TEST_F(StatusRelayRoutes, RelayRefusesEndpointsThatLeaveTheBackendBeforeSendingAnything) {
  // A request that slipped through would be answered with a plain success, so an error can only
  // come from the program's own check.
  backend_->set_default(test::Reply::json("{}"));
  // Appended to a base address, "@..." would turn the real host into user info, and "//", a full
  // URL or "/\" can be read as naming another host. A space or line break would split the request
  // line, and "x" lacks the leading slash.
  for (const std::string ep : {"@evil.example/x", "//evil.example/x", "http://evil.example/x",
                               "/\\evil.example/x", "/x y", "/x\r\nHost: evil.example", "x"}) {
    auto r = post({{"method", "GET"}, {"endpoint", ep}});
    ASSERT_TRUE(r) << ep;
    ASSERT_EQ(r->status, 200) << ep << " " << r->body;
    auto e = json_text::parse(r->body);
    // One field only: a refusal has no technical detail, whereas a failed call has two fields.
    EXPECT_TRUE(e.is_object() && e.size() == 1 && e["error"].is_string()) << ep << " " << r->body;
  }
  // The spaces would let the method bring its own path and protocol into the request line.
  auto r = post({{"method", "GET /x HTTP/1.1"}, {"endpoint", "/x"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(json_text::parse(r->body).contains("error")) << r->body;
  // Counts every recorded request whatever its path, so nothing may have left for any of the cases
  // above.
  EXPECT_EQ(backend_->requests().size(), 0u);
}

}  // namespace
}  // namespace tarvelo
