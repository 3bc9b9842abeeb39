// The HTTP client against scripted loopback servers: failure classes, the
// exact request on the wire, time-outs and the proxy settings.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/http_client.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/silent_listener.h"

namespace tarvelo::test {
namespace {

using http::Request;

// One value for each exception type that classify catches, plus ok. The split that matters to a
// caller is not_delivered against lost_answer: in the first the request was not handed over whole,
// in the second it was, so the server may have acted on it.
enum class Klass { ok, not_delivered, http_status, lost_answer, bad_request };

// Turns the exceptions of http::send into a value that a table can compare. The status is written
// for HttpStatus alone, so the caller must initialise it. An exception of another type passes
// through and fails the test.
Klass classify(const Request& req, int* status = nullptr) {
  try {
    http::send(req);
    return Klass::ok;
  } catch (const http::HttpStatus& e) {
    if (status) *status = e.status();
    return Klass::http_status;
  } catch (const http::NotDelivered&) {
    return Klass::not_delivered;
  } catch (const http::LostAnswer&) {
    return Klass::lost_answer;
  } catch (const http::BadRequest&) {
    return Klass::bad_request;
  }
}

// Gives failed expectations readable words instead of enum numbers. Callers wrap one side in
// std::string, because EXPECT_EQ on two char pointers would compare addresses.
const char* name(Klass k) {
  switch (k) {
    case Klass::ok: return "ok";
    case Klass::not_delivered: return "not_delivered";
    case Klass::http_status: return "http_status";
    case Klass::lost_answer: return "lost_answer";
    case Klass::bad_request: return "bad_request";
  }
  return "?";
}

// Both time-outs are fixed at 60 s because the tests choose their scales against that number: a
// scale of 0.005 gives 60 * 0.005 = 0.3 s.
Request post(const std::string& url, const std::string& body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  r.connect_timeout = 60;
  r.read_timeout = 60;
  return r;
}

// No proxy from the machine's environment may stand between us and loopback.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // Upper-case HTTP_PROXY is not in the list because libcurl reads that variable in lower case
    // only. The no_proxy variables are left alone here, so tests that set a proxy clear them
    // themselves.
    for (const char* k : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(k, std::nullopt);
  }
  // A member rather than a local of SetUp, so that it lives through the test body, which can set
  // further variables through it.
  ScopedEnv env_;
};

// One row of the table: script prepares the server before the request goes out. The expected
// status is 0 for rows without an HTTP error, since classify then leaves the caller's 0 in place.
struct FailureCase {
  const char* what;
  std::function<void(FakeServer&)> script;
  bool refused;  // aim at a port where nothing listens
  Klass expected;
  int status;
};

TEST_F(HttpClient, FailuresAreClassifiedByWhereTheyHappen) {
  // Time-outs of 60 s shrink to 0.3 s; a reply delayed by 5 s is then late.
  http::ScopedTimeoutScale fast(0.005);
  const std::vector<FailureCase> cases = {
      {"answer", [](FakeServer& s) { s.on("POST", "/x", Reply::json("{}")); }, false, Klass::ok, 0},
      {"refused", [](FakeServer&) {}, true, Klass::not_delivered, 0},
      {"500", [](FakeServer& s) { s.on("POST", "/x", Reply::json("{\"e\": 1}", 500)); }, false,
       Klass::http_status, 500},
      {"503", [](FakeServer& s) { s.on("POST", "/x", Reply::text("busy", 503)); }, false,
       Klass::http_status, 503},
      {"404", [](FakeServer& s) { s.on("POST", "/x", Reply::json("{}", 404)); }, false,
       Klass::http_status, 404},
      {"late answer",
       [](FakeServer& s) {
         Reply r = Reply::json("{}");
         r.delay_seconds = 5;
         s.on("POST", "/x", r);
       },
       false, Klass::lost_answer, 0},
      {"no answer",
       [](FakeServer& s) {
         Reply r;
         r.hang = true;
         s.on("POST", "/x", r);
       },
       false, Klass::lost_answer, 0},
      {"closed without answer",
       [](FakeServer& s) {
         Reply r;
         r.close_without_answer = true;
         s.on("POST", "/x", r);
       },
       false, Klass::lost_answer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server for each row keeps scripted replies and connections from reaching the next
    // one. In the refused row it runs too, but the URL points at another port.
    FakeServer server;
    c.script(server);
    std::string base = c.refused ? "http://127.0.0.1:" + std::to_string(refused_port())
                                 : server.base_url();
    int status = 0;
    Klass got = classify(post(base + "/x", "{\"a\": 1}"), &status);
    EXPECT_EQ(name(got), std::string(name(c.expected)));
    EXPECT_EQ(status, c.status);
    server.stop();
  }
}

TEST_F(HttpClient, TlsToAPlainServerIsNotDelivered) {
  // The plain server never answers the handshake: the connect time-out ends it.
  http::ScopedTimeoutScale fast(0.001);
  // The connect time-out shrinks to 60 * 0.001 = 0.06 s and has to cover the TLS handshake as well
  // as the TCP connect. The request would go out only after the handshake, hence not_delivered
  // rather than lost_answer.
  FakeServer server;
  server.on("POST", "/x", Reply::json("{}"));
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/x";
  EXPECT_EQ(name(classify(post(url, "{}"))), std::string("not_delivered"));
}

TEST_F(HttpClient, UnusableAddressesFailBeforeAnythingIsSent) {
  FakeServer server;
  std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  // libcurl by itself would guess http for an address without a scheme, and it can know ftp and
  // file, so these rows need a stricter rule than the library's own parsing.
  const std::vector<std::string> urls = {
      "",
      hostport + "/v1/jd_parse",  // no scheme
      "ftp://" + hostport + "/x",
      "file:///etc/passwd",
      "http://",
      "http://" + hostport + "/a b",
      "not a url",
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u);
    EXPECT_EQ(name(classify(post(u, "{}"))), std::string("bad_request"));
  }
  // The URL is a good one, so the header alone can cause the refusal. Written out as it stands,
  // the CR LF in its value would end the line and start a second header, "Evil: 1".
  Request bad_header = post(server.base_url() + "/x", "{}");
  bad_header.headers.push_back({"X-Injected", "a\r\nEvil: 1"});
  EXPECT_EQ(name(classify(bad_header)), std::string("bad_request"));
  // The class alone does not show that nothing went out; the empty record on the server does.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, SendsTheHeadersAndBodyExactlyAsGiven) {
  FakeServer server;
  // One route answers all three requests below, the two POSTs and the GET with a query string.
  server.on("*", "/x", Reply::json("{\"ok\": true}"));
  // A body large enough that curl would normally ask "Expect: 100-continue".
  std::string big = "{\"t\": \"" + std::string(2 * 1024 * 1024, 'a') + "中文\"}";
  Request r = post(server.base_url() + "/x", big);
  r.headers.push_back({"Authorization", "Bearer k-1"});
  http::Response resp = http::send(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"ok\": true}");

  // The method is left unset, and the check on reqs[1] relies on the default being GET.
  Request get;
  get.url = server.base_url() + "/x?q=1";
  http::send(get);

  Request bare_post;
  bare_post.method = "POST";
  bare_post.url = server.base_url() + "/x";
  http::send(bare_post);

  auto reqs = server.requests();
  // ASSERT rather than EXPECT, because the lines below index up to reqs[2].
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) names.push_back(k);
  // The whole list is compared, order included, so a header that libcurl adds by default, such as
  // Accept, would fail here just as a missing one would.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "Authorization",
                                             "Content-Length"}));
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer k-1");
  EXPECT_EQ(reqs[0].body, big);

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/x?q=1");
  EXPECT_FALSE(reqs[1].has_body);
  ASSERT_EQ(reqs[1].headers.size(), 1u);
  EXPECT_EQ(reqs[1].headers[0].first, "Host");

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_FALSE(reqs[2].announces_content());
  EXPECT_TRUE(reqs[2].body.empty());
  // For a POST, libcurl would by default add a form Content-Type; a request that names none must
  // go out without it.
  EXPECT_FALSE(reqs[2].header("Content-Type").has_value());
}

TEST_F(HttpClient, ReadTimeOutIsPerWaitAndScaled) {
  FakeServer server;
  Reply slow = Reply::json("{}");
  slow.delay_seconds = 0.3;
  server.on("POST", "/x", slow);
  // Unscaled, a 60 s wait covers the 0.3 s delay.
  EXPECT_EQ(name(classify(post(server.base_url() + "/x", "{}"))), std::string("ok"));
  // Scaled down to 6 ms, it does not.
  http::ScopedTimeoutScale fast(0.0001);
  // Server, reply and request are the same for both sends, so the scale alone decides the outcome.
  // The connect time-out shrinks to 6 ms too, but a failure there would show as not_delivered.
  EXPECT_DOUBLE_EQ(http::timeout_scale(), 0.0001);
  EXPECT_EQ(name(classify(post(server.base_url() + "/x", "{}"))), std::string("lost_answer"));
}

// Both requests meet the same silent peer under the same time-outs. What separates the classes is
// whether the client had handed over the last byte when the wait ended.
TEST_F(HttpClient, AStallWhileSendingIsNotDeliveredAndAStallAfterwardsIsLost) {
  http::ScopedTimeoutScale fast(0.005);  // 60 s become 0.3 s
  SilentListener silent;
  // A body far larger than the socket buffers cannot be handed over.
  EXPECT_EQ(name(classify(post(silent.base_url() + "/x", std::string(64 * 1024 * 1024, 'a')))),
            std::string("not_delivered"));
  // A small request is handed over whole; then nothing answers.
  EXPECT_EQ(name(classify(post(silent.base_url() + "/x", "{}"))), std::string("lost_answer"));
}

TEST_F(HttpClient, AProxyTunnelThatNeverOpensIsNotDelivered) {
  // The proxy takes the CONNECT request and never answers it: the request
  // itself was never sent, whichever time-out ends the wait.
  http::ScopedTimeoutScale fast(0.005);  // 60 s become 0.3 s
  SilentListener proxy;
  env_.set("https_proxy", proxy.base_url());
  // libcurl honours either spelling, and a value from the machine that matched the host would
  // bypass the proxy under test.
  env_.set("no_proxy", std::nullopt);
  env_.set("NO_PROXY", std::nullopt);
  // Scaled, the first value equals the connect time-out at 0.3 s and the second becomes 3 s, so in
  // the second round the connect time-out is due well before the read time-out.
  for (double read_timeout : {60.0, 600.0}) {
    SCOPED_TRACE(read_timeout);
    Request get;
    get.url = "https://backend.tarvelo.example/v1/experiments/active";
    get.connect_timeout = 60;
    get.read_timeout = read_timeout;
    EXPECT_EQ(name(classify(get)), std::string("not_delivered"));
    Request p = post("https://backend.tarvelo.example/v1/jd_parse", "{}");
    p.read_timeout = read_timeout;
    EXPECT_EQ(name(classify(p)), std::string("not_delivered"));
  }
}

// Scales replace each other instead of multiplying: 0.01 inside 0.5 reads as 0.01, not 0.005. The
// inner object must be destroyed first, which the nested blocks ensure. The opening check also
// needs earlier tests in the process to have put back 1.0.
TEST(HttpClientScale, RestoresThePreviousScale) {
  EXPECT_DOUBLE_EQ(http::timeout_scale(), 1.0);
  {
    http::ScopedTimeoutScale a(0.5);
    {
      http::ScopedTimeoutScale b(0.01);
      EXPECT_DOUBLE_EQ(http::timeout_scale(), 0.01);
    }
    EXPECT_DOUBLE_EQ(http::timeout_scale(), 0.5);
  }
  EXPECT_DOUBLE_EQ(http::timeout_scale(), 1.0);
}

TEST_F(HttpClient, HonoursTheProxyOfTheEnvironment) {
  FakeServer proxy;
  proxy.set_handler([](const RecordedRequest&) { return Reply::json("{\"via\": \"proxy\"}"); });
  env_.set("http_proxy", proxy.base_url());
  env_.set("no_proxy", std::nullopt);
  env_.set("NO_PROXY", std::nullopt);
  Request r;
  r.url = "http://backend.tarvelo.example/v1/experiments/active";
  http::Response resp = http::send(r);
  EXPECT_EQ(resp.body, "{\"via\": \"proxy\"}");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A plain http request through a proxy carries the full URL as its target; sent directly, it
  // would carry just the path.
  EXPECT_EQ(reqs[0].target, "http://backend.tarvelo.example/v1/experiments/active");

  // no_proxy exempts a host.
  FakeServer direct;
  direct.on("GET", "/d", Reply::json("{\"via\": \"direct\"}"));
  // http_proxy stays set, so this variable alone turns the request away from the proxy. It changes
  // after a send, so the client must not hold on to the proxy settings of its first request.
  env_.set("no_proxy", "127.0.0.1");
  Request d;
  d.url = direct.base_url() + "/d";
  EXPECT_EQ(http::send(d).body, "{\"via\": \"direct\"}");
  // Still the one request from before: the direct one did not pass through the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClient, ConcurrentRequestsFromManyThreads) {
  // Kept connections pass from thread to thread: every answer must still
  // reach the request it belongs to.
  FakeServer server;
  // Echoing the body lets each answer be matched to its request. The numbers i * 100 + r are
  // unique because ROUNDS is below 100: thread 3 in round 7 sends and expects "307".
  server.set_handler([](const RecordedRequest& r) { return Reply::json(r.body); });
  constexpr int THREADS = 16, ROUNDS = 10;
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized afterwards. Each thread appends to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> got(THREADS);
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < ROUNDS; ++r) {
        try {
          got[i].push_back(http::send(post(server.base_url() + "/echo", std::to_string(i * 100 + r))).body);
        } catch (const std::exception& e) {
          // An exception leaving a thread function would end the whole process. Storing its text
          // also fills the slot, so got[i][r] below stays in range and the comparison fails with
          // the reason.
          got[i].push_back(e.what());
        }
      }
    });
  // The threads hold references to got and server, so they must finish before the results are read
  // and before either is destroyed.
  for (auto& t : threads) t.join();
  for (int i = 0; i < THREADS; ++i)
    for (int r = 0; r < ROUNDS; ++r) EXPECT_EQ(got[i][r], std::to_string(i * 100 + r));
  // 16 * 10 = 160 requests; fewer connections than that means at least one was used again.
  EXPECT_LT(server.connections(), static_cast<std::size_t>(THREADS * ROUNDS));
}

// ------------------------------------------------------------ kept connections

bool eventually(const std::function<bool()>& cond) {
  // Polls for about 5 s at most, 500 waits of 10 ms. The condition is evaluated once more for the
  // result, so it must stay true once it has become true.
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// The requests alternate between two servers, so the connection to one has to survive the use of
// the other. Ten requests in all end up on two connections.
TEST_F(HttpClient, RequestsToOneHostGoOverOneKeptConnection) {
  FakeServer a, b;
  a.on("POST", "/x", Reply::json("{}"));
  b.on("GET", "/y", Reply::json("{}", 404));  // an error status is a whole answer too
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(name(classify(post(a.base_url() + "/x", "{}"))), std::string("ok"));
    Request get;
    get.url = b.base_url() + "/y";
    EXPECT_EQ(name(classify(get)), std::string("http_status"));
  }
  EXPECT_EQ(a.count("/x"), 5u);
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(b.connections(), 1u);
}

TEST_F(HttpClient, AKeptConnectionThatTheServerClosedIsReplacedUnseen) {
  FakeServer server;
  Reply first = Reply::json("{\"n\": 1}");
  first.close_after_answer = true;  // no "Connection: close": the client learns it from the socket
  // The queued reply serves the first request; the standing one set by on() serves the next.
  server.enqueue("POST", "/x", first);
  server.on("POST", "/x", Reply::json("{\"n\": 2}"));
  EXPECT_EQ(http::send(post(server.base_url() + "/x", "{}")).body, "{\"n\": 1}");
  // Without this wait the second request could go out while the old connection still looks open,
  // and would then be lost instead of moved to a new one.
  ASSERT_TRUE(eventually([&] { return server.closed_connections() == 1; }));
  EXPECT_EQ(http::send(post(server.base_url() + "/x", "{}")).body, "{\"n\": 2}");
  // Two requests arrived for two sends, so the change of connection did not send one twice.
  EXPECT_EQ(server.count("/x"), 2u);
  EXPECT_EQ(server.connections(), 2u);
}

// A complete error answer leaves the connection fit for the next request. After a late or missing
// answer it must be dropped, or a reply that still arrives could be taken for the answer to the
// following request.
struct KeptFailure {
  const char* what;
  Reply reply;
  Klass expected;
  bool connection_kept;  // the next request goes over the same connection
};

Reply delayed(double seconds) {
  Reply r = Reply::json("{}");
  r.delay_seconds = seconds;
  return r;
}
Reply hanging() {
  Reply r;
  r.hang = true;
  return r;
}
Reply closing() {
  Reply r;
  r.close_without_answer = true;
  return r;
}

TEST_F(HttpClient, FailuresOnAKeptConnectionKeepTheirClassAndAreNeverSentTwice) {
  http::ScopedTimeoutScale fast(0.005);  // 60 s become 0.3 s
  const std::vector<KeptFailure> cases = {
      {"500", Reply::json("{\"e\": 1}", 500), Klass::http_status, true},
      {"503 text", Reply::text("busy", 503), Klass::http_status, true},
      {"late answer", delayed(5), Klass::lost_answer, false},
      {"no answer", hanging(), Klass::lost_answer, false},
      // curl would send it again on a fresh connection, which answers.
      {"closed without answer", closing(), Klass::lost_answer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    // Three replies in order: the first sets up the kept connection, the second fails on it, and
    // the standing one answers whatever comes next, a resend included.
    server.enqueue("POST", "/x", Reply::json("{}"));
    server.enqueue("POST", "/x", c.reply);
    server.on("POST", "/x", Reply::json("{}"));
    const std::string url = server.base_url() + "/x";
    EXPECT_EQ(name(classify(post(url, "{\"a\": 1}"))), std::string("ok"));
    EXPECT_EQ(name(classify(post(url, "{\"a\": 2}"))), std::string(name(c.expected)));
    EXPECT_EQ(name(classify(post(url, "{\"a\": 3}"))), std::string("ok"));
    auto reqs = server.requests_to("/x");
    // A silent resend of the second request would make this 4.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].body, "{\"a\": 2}");
    // The first two requests share a connection. The third either joins them, giving 1, or needs a
    // new one, giving 2.
    EXPECT_EQ(server.connections(), c.connection_kept ? 1u : 2u);
    server.stop();
  }
}

}  // namespace
}  // namespace tarvelo::test
