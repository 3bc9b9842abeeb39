// The bridge's connections, on the real program: a kept-alive connection
// serves request after request, requests sent together are answered in
// order, idle connections are closed after the keep-alive time and hold no
// thread while they wait, and API answers come uncompressed. What a client
// may send before the token is looked at is bounded: heads (431), bodies
// only where a route reads one, framings that could be read two ways; and a
// refused request ends its connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "tests/support/program.h"
#include "tests/support/raw_http.h"
#include "tray/tray_app.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* DEFAULTS_TEXT =
    R"({"daily_limit": 85, "time_windows": [["09:10", "10:10"], ["13:50", "14:50"], ["19:40", "20:40"], )"
    R"(["21:30", "22:30"]], "dry_run": false, "api_url": "", "token": "", "provider": "none", )"
    R"("api_key": "", "model": "", "api_base": ""})";

using test::RawConnection;

// A number of the process's /proc status ("Threads:", "VmRSS:", "VmHWM:"...).
long status_value(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

int threads_of(pid_t pid) { return static_cast<int>(status_value(pid, "Threads:")); }

// Starts a fresh program for each test, with its own application and home directories, so a
// setting saved in one test cannot change the defaults another expects.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_.path() / "tray");
    fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", app_.path() / "tray" / "tarvelo.html");
    test::ProgramOptions o;
    o.app_dir = app_.str();
    o.env = {{"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}};
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER", "GH_API", "GH_TOKEN"};
    prog_ = std::make_unique<test::Program>(o);
    // A fatal failure here ends SetUp, and the test body is then not run. The token and port are
    // used only after the program is ready.
    ASSERT_TRUE(prog_->wait_ready(60)) << prog_->output();
    token_ = prog_->token();
  }

  // `extra` must consist of whole header lines, each with its own \r\n, because the blank line
  // that ends the head follows directly.
  std::string get(const std::string& path, const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth() + extra + "\r\n";
  }
  std::string post(const std::string& path, const std::string& body) const {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + auth() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The user's bridge token, as tools send it.
  std::string auth() const { return std::string(test::TOKEN_HEADER) + ": " + token_ + "\r\n"; }
  std::string host() const { return "127.0.0.1:" + std::to_string(prog_->port()); }

  test::TempDir app_{"tarvelo-bridge-server-"};
  test::TempDir home_{"tarvelo-home-"};
  // Declared after the directories, so it is destroyed before them.
  std::unique_ptr<test::Program> prog_;
  std::string token_;
};

TEST_F(BridgeServerTest, AKeptAliveConnectionServesRequestAfterRequest) {
  RawConnection c(prog_->port());
  ASSERT_TRUE(c.connected());
  // Far more than the HTTP library's own five per connection.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.send(get("/api/bridge/config")));
    auto a = c.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, DEFAULTS_TEXT);
    EXPECT_EQ(a->head.find("connection: close"), std::string::npos) << a->head;
  }
}

TEST_F(BridgeServerTest, RequestsSentTogetherAreAnsweredInOrder) {
  RawConnection c(prog_->port());
  // All four requests go out before any answer is read. The last one repeats the first, so it
  // shows that the save between them has taken effect by then.
  ASSERT_TRUE(c.send(get("/api/bridge/config") + post("/api/bridge/save-setting", R"({"key": "a", "value": 1})") +
                     get("/api/bridge/logs?count=0") + get("/api/bridge/config")));
  // Declarators in one declaration are evaluated left to right, so the names match the order of
  // arrival.
  auto first = c.answer(), second = c.answer(), third = c.answer(), fourth = c.answer();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(first->body, DEFAULTS_TEXT);
  EXPECT_EQ(second->body, R"({"ok": true})");
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(json_text::parse(fourth->body)["a"], 1);
}

TEST_F(BridgeServerTest, IdleConnectionsAreClosedAfterTheKeepAliveTime) {
  constexpr double idle = tray_app::KEEP_ALIVE_IDLE_SECONDS;
  RawConnection used(prog_->port()), silent(prog_->port());
  ASSERT_TRUE(used.send(get("/api/bridge/config")));
  ASSERT_TRUE(used.answer());
  // Still there a while later: the next request may come on it...
  EXPECT_FALSE(used.ended_within(idle / 2));
  // ...but not for ever; nor may a connection that never sends anything stay.
  EXPECT_TRUE(used.ended_within(idle + 3));
  // This connection was opened before the other sent its request, so it has been idle longer and
  // needs only a short margin.
  EXPECT_TRUE(silent.ended_within(3));
}

TEST_F(BridgeServerTest, IdleConnectionsHoldNoThread) {
  {
    // One request is served before counting, so threads started for the first request belong to
    // the baseline and not to the growth measured later.
    RawConnection warm(prog_->port());
    ASSERT_TRUE(warm.send(get("/api/bridge/config")));
    ASSERT_TRUE(warm.answer());
  }
  const int before = threads_of(prog_->pid());
  ASSERT_GT(before, 0);
  // Far above the allowed growth of 8: with 10 threads before, the limit is 18, while one thread
  // per connection would give about 210.
  constexpr int N = 200;
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < N; ++i) {
    conns.push_back(std::make_unique<RawConnection>(prog_->port()));
    ASSERT_TRUE(conns.back()->connected()) << i;
    ASSERT_TRUE(conns.back()->send(get("/api/bridge/config"))) << i;
    auto a = conns.back()->answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  // Two hundred connections wait for their next request...
  EXPECT_LE(threads_of(prog_->pid()), before + 8);
  // ...and each is served when it comes.
  for (int i = 0; i < N; ++i) ASSERT_TRUE(conns[i]->send(get("/api/bridge/status"))) << i;
  // Answers are read only after all requests are sent, so the bridge has many connections waking
  // at nearly the same time.
  for (int i = 0; i < N; ++i) {
    auto a = conns[i]->answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200) << i;
  }
}

// Heads that trickle in are read by the idle workers as their bytes come: at
// most one worker per core, not a thread for each.
TEST_F(BridgeServerTest, HeadsStillArrivingHoldNoThread) {
  const int before = threads_of(prog_->pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(prog_->port()));
    ASSERT_TRUE(slow.back()->send("GET /api/bridge/config HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& c : slow) ASSERT_TRUE(c->send("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(threads_of(prog_->pid()), before + static_cast<int>(std::thread::hardware_concurrency()) + 8);
  // Each is served once its head is whole.
  for (auto& c : slow) ASSERT_TRUE(c->send("\r\n" + auth() + "\r\n"));
  for (std::size_t i = 0; i < slow.size(); ++i) {
    auto a = slow[i]->answer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200) << i;
  }
}

TEST_F(BridgeServerTest, ApiAnswersComeUncompressedWhateverTheClientAccepts) {
  RawConnection c(prog_->port());
  ASSERT_TRUE(c.send(get("/api/bridge/config", "Accept-Encoding: gzip, deflate, br\r\n")));
  auto a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.find("content-encoding"), std::string::npos) << a->head;
  EXPECT_EQ(a->body, DEFAULTS_TEXT);
}

// Sends `bytes` on a connection of its own: the answer, which must end the
// connection; its status (-1 for none).
int refused_status(int port, const std::string& bytes) {
  RawConnection c(port);
  if (!c.connected() || !c.send(bytes)) return -1;
  auto a = c.answer(5);
  if (!a) return -1;
  EXPECT_NE(a->head.find("connection: close"), std::string::npos) << a->head;
  EXPECT_TRUE(c.ended_within(3)) << "the connection ends with the refusal";
  return a->status;
}

std::string header_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "a: b\r\n";
  return out;
}

TEST_F(BridgeServerTest, HeadsBeyondTheirBoundsAreRefusedAndEndTheirConnection) {
  const std::string start = "GET /api/bridge/config HTTP/1.1\r\nHost: " + host() + "\r\n" + auth();
  EXPECT_EQ(refused_status(prog_->port(), start + header_lines(101) + "\r\n"), 431) << "101 header lines";
  EXPECT_EQ(refused_status(prog_->port(), start + "X-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n"), 431);
  EXPECT_EQ(refused_status(prog_->port(), "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"),
            414);
  // Up to the bounds, a head is served.
  RawConnection c(prog_->port());
  ASSERT_TRUE(c.send(start + header_lines(98) + "\r\n"));
  auto a = c.answer(10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// 32 clients that flood header lines as fast as they can: each is answered
// 431 once it passed the bounds and cut off, and the program's memory stays
// put meanwhile (bench/bridge_memory measures how much it grows).
TEST_F(BridgeServerTest, FloodsOfHeaderLinesAreCutOffWithoutGrowingMemory) {
  const long idle = status_value(prog_->pid(), "VmRSS:");
  ASSERT_GT(idle, 0);
  constexpr int SENDERS = 32;
  std::vector<int> status(SENDERS, 0);
  std::vector<char> ended(SENDERS, 0);
  std::vector<std::thread> senders;
  const std::string block = header_lines(8 * 1024 / 6);
  for (int i = 0; i < SENDERS; ++i)
    senders.emplace_back([&, i] {
      RawConnection c(prog_->port());
      if (!c.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n")) return;
      // Up to 1 MiB of lines, or until the bridge stops taking them.
      for (std::size_t sent = 0; sent < (1u << 20) && c.send(block); sent += block.size()) {
      }
      auto a = c.answer(10);
      status[i] = a ? a->status : -1;
      ended[i] = c.ended_within(5);
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < SENDERS; ++i) {
    EXPECT_EQ(status[i], 431) << i;
    EXPECT_TRUE(ended[i]) << i;
  }
  const long peak = status_value(prog_->pid(), "VmHWM:");
  EXPECT_LT(peak - idle, 64 * 1024) << "KiB resident beyond the idle " << idle << " KiB";
}

// A body is read only where a route reads one, and a framing that two
// readers could take two ways is refused: each before a byte of the body is
// read (none of these requests sends its body whole), with the connection.
TEST_F(BridgeServerTest, BodiesAreReadOnlyWhereARouteReadsOne) {
  const std::string H = "Host: " + host() + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string save = "POST /api/bridge/save-setting HTTP/1.1\r\n" + H + auth() + json_type;
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"a body to the page's address", "POST / HTTP/1.1\r\n" + H + "Content-Length: 100000\r\n\r\n{", 405},
      {"chunks to the page's address", "POST / HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n100000\r\n", 405},
      {"a PUT", "PUT /api/bridge/config HTTP/1.1\r\n" + H + auth() + json_type + "Content-Length: 100000\r\n\r\n", 405},
      {"a POST where only a GET is", "POST /api/bridge/status HTTP/1.1\r\n" + H + auth() + json_type +
                                         "Content-Length: 100000\r\n\r\n", 405},
      {"a body to a GET route", "GET /api/bridge/config HTTP/1.1\r\n" + H + auth() + "Content-Length: 100000\r\n\r\n", 413},
      {"chunks to a DELETE route", "DELETE /api/bridge/auth HTTP/1.1\r\n" + H + auth() +
                                       "Transfer-Encoding: chunked\r\n\r\n100000\r\n", 413},
      {"a length beyond the cap", save + "Content-Length: 9000000\r\n\r\n", 413},
      {"a gzip body", save + "Content-Encoding: gzip\r\nContent-Length: 1000\r\n\r\n", 415},
      {"a Transfer-Encoding other than chunked", save + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"both framings", save + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"two lengths", save + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"a POST with neither", save + "\r\n", 411},
      {"a chunk size with a sign", save + "Transfer-Encoding: chunked\r\n\r\n+5\r\n", 400},
      {"a chunk size in 0x", save + "Transfer-Encoding: chunked\r\n\r\n0x5\r\n", 400},
      {"bare LF lines", "GET /api/bridge/config HTTP/1.1\nHost: " + host() + "\n" + std::string(test::TOKEN_HEADER) +
                            ": " + token_ + "\n\n", 400},
      {"a percent-encoded Host", "GET /api/bridge/config HTTP/1.1\r\nHost: 127.0.0.1%3A" + std::to_string(prog_->port()) +
                                     "\r\n" + auth() + "\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused_status(prog_->port(), c.bytes), c.status);
  }

  // A resume version, like every route that reads a body, takes 8 MiB at
  // most, also in chunks.
  RawConnection big(prog_->port());
  ASSERT_TRUE(big.send("POST /api/bridge/resume/versions/save HTTP/1.1\r\n" + H + auth() + json_type +
                       "Transfer-Encoding: chunked\r\n\r\n"));
  std::thread sender([&] {
    const std::string start = R"({"name": "大", "text": ")";
    std::string chunk = start + std::string((1 << 20) - start.size(), 'x');
    for (int i = 0; i < 12; ++i) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      if (!big.send(size + chunk + "\r\n")) break;
      chunk.assign(1 << 20, 'y');
    }
  });
  auto a = big.answer(30);
  sender.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413) << a->body;
  RawConnection list(prog_->port());
  ASSERT_TRUE(list.send("GET /api/bridge/resume/versions HTTP/1.1\r\n" + H + auth() + "\r\n"));
  auto versions = list.answer();
  ASSERT_TRUE(versions);
  EXPECT_EQ(versions->body.find("大"), std::string::npos) << "nothing was saved";
}

TEST_F(BridgeServerTest, ARefusedRequestEndsItsConnection) {
  const std::string next = get("/api/bridge/config");
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      // The body of a refused POST is never read as a request of its own.
      {"a refused POST whose body is a request",
       "POST /api/bridge/save-setting HTTP/1.1\r\nHost: " + host() + "\r\n" + auth() +
           "Content-Type: text/plain\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" + next,
       415},
      {"an unknown path", get("/api/bridge/nothing") + next, 404},
      {"a body that does not parse", post("/api/bridge/save-setting", "{") + next, 400},
      {"a request without the token", "GET /api/bridge/config HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" + next, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused_status(prog_->port(), c.bytes), c.status);
  }

  // "100 Continue" only once the token was checked.
  const std::string expect = "POST /api/bridge/save-setting HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n";
  const std::string body = R"({"key": "a", "value": 1})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(refused_status(prog_->port(), expect + length), 403) << "no 100 Continue before the refusal";
  RawConnection c(prog_->port());
  ASSERT_TRUE(c.send(expect + auth() + length));
  auto go_on = c.answer(5);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(c.send(body));
  auto done = c.answer(5);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, R"({"ok": true})");
}

}  // namespace
}  // namespace tarvelo
