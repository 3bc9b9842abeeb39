// What the benchmarks share: the cores they run on, the program under test
// and its bridge token, child processes (nginx, wrk) and a plain HTTP/1.1
// client on a raw socket that times the first byte of an answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes its own copy, so the caller's samples keep their order. An even count averages the two
// middle values: {1, 2, 3, 10} gives (2 + 3) / 2 = 2.5. No samples give 0.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  // At p = 100, or with a single sample, lo is already the last index; the cap keeps hi inside the
  // vector.
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

[[noreturn]] inline void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

// ------------------------------------------------------------ cores

inline std::vector<int> usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  // Pid 0 means the calling thread, so after pin_to this lists the pinned cores, not the whole
  // machine. If the call fails the list stays empty.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// "0,1,4-6" -> {0, 1, 4, 5, 6}
inline std::vector<int> parse_cores(const std::string& text) {
  std::vector<int> cores;
  std::stringstream ss(text);
  for (std::string part; std::getline(ss, part, ',');) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    // Without a dash, substr(0, npos) is the whole part, so "7" gives a = b = 7. std::stoi throws
    // on text that does not start with a number.
    const int a = std::stoi(part.substr(0, dash));
    const int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; ++c) cores.push_back(c);
  }
  return cores;
}

inline std::string cores_text(const std::vector<int>& cores) {
  std::string s;
  for (int c : cores) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

// Runs this thread (and what it starts from now on) on `cores`.
inline void pin_to(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("cannot pin to cores " + cores_text(cores));
}

// The servers' cores and the load's: with four usable cores or more, the
// servers get the first two and the load the next ones; with fewer, all
// share all.
struct CorePlan {
  std::vector<int> servers, load;
};

// An empty string asks for the default, anything else is read by parse_cores. With usable cores 0
// to 5 and both empty, the servers get {0, 1} and the load {2, 3, 4, 5}.
inline CorePlan plan_cores(const std::string& servers, const std::string& load) {
  const auto all = usable_cores();
  CorePlan p;
  p.servers = servers.empty() ? std::vector<int>() : parse_cores(servers);
  p.load = load.empty() ? std::vector<int>() : parse_cores(load);
  if (p.servers.empty()) {
    if (all.size() >= 4)
      p.servers = {all[0], all[1]};
    else
      p.servers = all;
  }
  // The load takes at most four cores that the servers do not use. If the servers hold every
  // usable core, none is left and the load shares them all.
  if (p.load.empty()) {
    for (int c : all)
      if (std::find(p.servers.begin(), p.servers.end(), c) == p.servers.end() && p.load.size() < 4) p.load.push_back(c);
    if (p.load.empty()) p.load = all;
  }
  return p;
}

// ------------------------------------------------------------ processes

inline std::string find_program(const std::string& name, const std::vector<std::string>& extra = {}) {
  // Search order is the caller's directories, then PATH, then the fixed system ones, which a
  // user's PATH may lack. The first executable match wins; "" means none was found.
  std::vector<std::string> dirs = extra;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  for (const auto& d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    const std::string p = d + "/" + name;
    // An empty entry, as from "::" in PATH, would turn into "/name" in the root directory, so it
    // is skipped.
    if (!d.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A child process; killed (SIGTERM, then SIGKILL) when this goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null",
        const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    // execv wants pointers to mutable chars, and argv is const; the copy supplies them and lives
    // until the exec.
    std::vector<std::string> args = argv;
    pid_ = ::fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      // Runs in the child only, so the parent's environment stays as it is. An entry without a
      // value removes the variable instead of setting it.
      for (const auto& [k, v] : env) {
        if (v)
          ::setenv(k.c_str(), v->c_str(), 1);
        else
          ::unsetenv(k.c_str());
      }
      if (FILE* out = std::fopen(out_file.c_str(), "w")) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
      }
      ::setpgid(0, 0);
      std::vector<char*> cargv;
      for (auto& a : args) cargv.push_back(a.data());
      // execv finds the end of the argument list by this null pointer.
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  // The source gives up its pid; otherwise its destructor would stop the process that now belongs
  // to the new object.
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  // A swap, so a process this object already held passes to `o` and is stopped when `o` is
  // destroyed.
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits for it to end by itself; its exit status, or nothing on time-out.
  std::optional<int> wait(double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // The process has been reaped and the system may reuse its pid, so it is forgotten here
        // and stop() cannot signal a stranger.
        pid_ = -1;
        // Death by a signal is reported as a shell does it: SIGKILL (9) gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      // Checked after waitpid, so even a wait of 0 seconds notices a child that has already ended.
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // An empty result means the child outlived SIGTERM by five seconds. The second wait reaps it
    // after SIGKILL, so that no zombie remains.
    if (!wait(5)) {
      ::kill(pid_, SIGKILL);
      wait(5);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A file that cannot be opened reads as "", which bridge_token relies on while it polls for a file
// that may not exist yet.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ------------------------------------------------------------ raw HTTP

inline int connect_loopback(int port) {
  // Close-on-exec keeps the socket out of programs started later through Child.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small segment and add the delay to the
  // measured time.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as sent (not decompressed)
  double first_byte_ms = 0, total_ms = 0;
  bool close = false;
};

// One request on a kept-alive connection: the answer, with the time from
// sending to its first byte and to its last. Reads a body of known length or
// in chunks. Returns nothing when the connection failed.
class RawClient {
 public:
  explicit RawClient(int port) : port_(port) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::optional<Answer> send(const std::string& request) {
    // Connects on first use and again after reset() dropped the connection. The timer starts
    // afterwards, so connecting is not part of the figures.
    if (fd_ < 0 && (fd_ = connect_loopback(port_)) < 0) return std::nullopt;
    const auto t0 = Clock::now();
    if (!send_all(request)) return reset();
    Answer a;
    std::size_t head_end;
    bool first = true;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return reset();
      if (first) a.first_byte_ms = ms_since(t0), first = false;
    }
    // The whole head was already in the buffer and no read took place, so the time is taken here.
    if (first) a.first_byte_ms = ms_since(t0);
    a.head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::sscanf(a.head.c_str(), "HTTP/1.%*d %d", &a.status);
    // Header names are case-insensitive. Lowering keeps the length, so positions found in `lower`
    // are also valid in a.head.
    const std::string lower = lowered(a.head);
    a.close = lower.find("\r\nconnection: close") != std::string::npos;
    if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; strtoull skips the space that follows it.
      const std::size_t n = std::strtoull(a.head.c_str() + p + 17, nullptr, 10);
      while (buf_.size() < n)
        if (!more()) return reset();
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      // Each chunk is a hexadecimal size line, the data and a CRLF. For "5\r\nhello\r\n" n is 5,
      // the size line is erased, 7 bytes are awaited, 5 go to the body and all 7 leave the buffer.
      // A size of 0 ends the body.
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!more()) return reset();
        const std::size_t n = std::strtoull(buf_.c_str(), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2)
          if (!more()) return reset();
        a.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    }
    a.total_ms = ms_since(t0);
    // The server will not take another request here, so the next send() opens a new connection.
    // The returned nullopt is ignored and the answer still goes out.
    if (a.close) reset();
    return a;
  }

 private:
  static std::string lowered(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool send_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the benchmark. The kernel may accept only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends whatever has arrived to buf_. Gives false after 30 seconds of silence, on an error, or
  // when the peer has closed.
  bool more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char tmp[64 * 1024];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Returns nullopt so that send() can drop the connection and report failure in one statement.
  // The buffer is cleared because leftovers of a broken answer would be taken for the start of the
  // next one.
  std::nullopt_t reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    return std::nullopt;
  }

  int port_;
  int fd_ = -1;
  // Bytes received but not yet consumed; send() cuts the head and body off its front.
  std::string buf_;
};

// ------------------------------------------------------------ the bridge token

// The token that the program at `port` wants on its API requests, read from
// the file it keeps under `config_home`; "" when it answers without one.
inline std::string bridge_token(int port, const std::string& config_home) {
  RawClient c(port);
  const std::string probe =
      "GET /api/bridge/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  auto a = c.send(probe);
  // A 200 to a request without a token shows that none is needed. Any other result, a failed
  // connection included, leads to the file.
  if (a && a->status == 200) return "";
  const auto file = std::filesystem::path(config_home) / "tarvelo" / "bridge-token";
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    std::string t = slurp(file);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    // An empty or missing file counts as not written yet and is tried again every 20 ms, for up to
    // ten seconds.
    if (!t.empty()) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fail("the bridge refuses requests without a token, and there is none in " + file.string());
}

}  // namespace bench
