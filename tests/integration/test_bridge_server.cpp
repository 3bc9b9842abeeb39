// The bridge's connections, on the real program: a kept-alive connection
// serves request after request, requests sent together are answered in
// order, idle connections are closed after the keep-alive time and hold no
// thread while they wait, and API answers come uncompressed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "tests/support/program.h"
#include "tray/tray_app.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The configuration text expected while nothing has been saved. Tests compare it byte for byte, so
// key order and spacing count as well as the values. The adjacent literals join into one line
// without a newline.
const char* DEFAULTS_TEXT =
    R"({"daily_limit": 85, "time_windows": [["09:10", "10:10"], ["13:50", "14:50"], ["19:40", "20:40"], )"
    R"(["21:30", "22:30"]], "dry_run": false, "api_url": "", "token": "", "provider": "custom", )"
    R"("api_key": "", "model": "", "api_base": ""})";

// One parsed HTTP answer. A status of 0 means the status line did not have the expected form.
struct Answer {
  int status = 0;
  std::string head;  // status line and headers, lower case
  std::string body;
};

// One TCP connection to the bridge, spoken to byte by byte.
class RawConnection {
 public:
  // Connects to the loopback address only. A failure is not reported here but kept in connected_,
  // which a test can assert on.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number a second time, perhaps
  // after it had been reused.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // Sends all the bytes, since one ::send may take only part of them. MSG_NOSIGNAL turns a write
  // to a closed connection into a false return; otherwise SIGPIPE would end the test process.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next answer (its body by Content-Length), or nothing when the
  // connection ended or nothing came within `seconds`.
  std::optional<Answer> answer(double seconds = 30) {
    // One deadline covers head and body together, so an answer that trickles in cannot extend the
    // wait with each piece.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!more(until)) return std::nullopt;
    Answer a;
    a.head = buf_.substr(0, end);
    // Header names may come in any case. Lowering the head lets the searches here and in the tests
    // use one spelling, and the sscanf format below relies on it too.
    for (auto& ch : a.head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    buf_.erase(0, end + 4);
    std::sscanf(a.head.c_str(), "http/1.%*d %d", &a.status);
    std::size_t length = 0;
    // The 17 skips "\r\ncontent-length:", two line-end characters plus fifteen more; strtoull
    // passes over the space that follows. Without the header the length stays 0 and the body is
    // empty.
    if (auto p = a.head.find("\r\ncontent-length:"); p != std::string::npos)
      length = std::strtoull(a.head.c_str() + p + 17, nullptr, 10);
    while (buf_.size() < length)
      if (!more(until)) return std::nullopt;
    a.body = buf_.substr(0, length);
    // Only this answer's bytes are removed. When several answers arrive in one read, the rest
    // stays in buf_ for the next call: after a 12-byte {"ok": true} body, buf_ begins with the
    // next status line.
    buf_.erase(0, length);
    return a;
  }

  // True when the bridge ends the connection within `seconds` (and sends
  // nothing before that).
  bool ended_within(double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      const ssize_t n = ::recv(fd_, &c, 1, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // ended. A positive count means the bridge sent something instead.
      return n <= 0;
    }
  }

 private:
  // Waits for one read's worth of bytes and appends it to buf_. False covers timeout, close and
  // error alike. The check on `left` matters because a negative timeout would make poll wait
  // without limit.
  bool more(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Reads the kernel's thread count for a process from /proc, or gives -1 when the status cannot be
// read. stoi skips the blank after "Threads:".
int threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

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

TEST_F(BridgeServerTest, ApiAnswersComeUncompressedWhateverTheClientAccepts) {
  RawConnection c(prog_->port());
  ASSERT_TRUE(c.send(get("/api/bridge/config", "Accept-Encoding: gzip, deflate, br\r\n")));
  auto a = c.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->head.find("content-encoding"), std::string::npos) << a->head;
  EXPECT_EQ(a->body, DEFAULTS_TEXT);
}

}  // namespace
}  // namespace tarvelo
