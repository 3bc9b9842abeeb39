// Start-up and idle memory of the headless program (no desktop: neither
// DISPLAY nor WAYLAND_DISPLAY), beside nginx started the same way, in one run:
// the time from starting the process to its first answer on loopback, the
// memory it holds once idle, and the shared libraries it maps.
//
//   bench_startup [--runs N] [--idle SECONDS] [--cores LIST]
//
// Each run starts a new process: the program with --no-browser (GET
// /api/bridge/config), nginx with a private configuration (GET of a small
// file). The program's runs use one APP_DIR that a first, unmeasured run
// has used, as a user's does; the first start in an empty APP_DIR is timed
// apart. The program is the build's own (TARVELO_EXE names another).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/peers.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

struct Memory {
  double rss_mib = 0, anon_mib = 0, file_mib = 0;
  int libraries = 0, threads = 0;
};

// VmRSS, RssAnon and RssFile of the process and its children (nginx's
// workers), the shared libraries of the process and its threads.
Memory memory_of(pid_t pid) {
  Memory m;
  std::vector<pid_t> pids = {pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; children >> c;) pids.push_back(c);
  for (pid_t p : pids) {
    std::ifstream st("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(st, line);) {
      auto value = [&] { return std::stod(line.substr(line.find(':') + 1)) / 1024; };
      if (line.rfind("VmRSS:", 0) == 0) m.rss_mib += value();
      if (line.rfind("RssAnon:", 0) == 0) m.anon_mib += value();
      if (line.rfind("RssFile:", 0) == 0) m.file_mib += value();
      if (p == pid && line.rfind("Threads:", 0) == 0) m.threads = std::stoi(line.substr(8));
    }
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  m.libraries = static_cast<int>(libs.size());
  return m;
}

// Waits for the first answer on `port` (a GET of `path`), trying every half
// millisecond; its time since `t0`, or a negative number.
double first_answer_ms(Clock::time_point t0, int port, const std::string& path, const std::string& token,
                       Child& child) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) req += "X-Tarvelo-Token: " + token + "\r\n";
  req += "Connection: close\r\n\r\n";
  const auto until = t0 + std::chrono::seconds(30);
  while (Clock::now() < until) {
    RawClient c(port);
    if (auto a = c.send(req); a && a->status == 200) return ms_since(t0);
    if (child.wait(0)) return -1;  // it ended
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return -1;
}

struct Sample {
  std::vector<double> start_ms;
  std::vector<Memory> idle;
};

void print(const char* name, const Sample& s) {
  std::vector<double> rss, anon, file;
  for (const auto& m : s.idle) {
    rss.push_back(m.rss_mib);
    anon.push_back(m.anon_mib);
    file.push_back(m.file_mib);
  }
  std::printf("  %-34s start %7.1f ms (min %6.1f, max %6.1f)", name, median(s.start_ms),
              *std::min_element(s.start_ms.begin(), s.start_ms.end()),
              *std::max_element(s.start_ms.begin(), s.start_ms.end()));
  if (!s.idle.empty())
    std::printf("   idle RSS %5.1f MiB (anonymous %4.1f, files %4.1f), %d libraries, %d threads", median(rss),
                median(anon), median(file), s.idle.front().libraries, s.idle.front().threads);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  double idle_seconds = 3;
  std::string cores;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idle_seconds = std::max(0.0, std::atof(argv[++i]));
    else if (a == "--cores" && i + 1 < argc) cores = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--idle SECONDS] [--cores LIST]\n", argv[0]);
      return 2;
    }
  }
  if (!cores.empty()) pin_to(parse_cores(cores));
  const std::string exe = std::getenv("TARVELO_EXE") ? std::getenv("TARVELO_EXE") : TARVELO_BINARY_DIR "/tarvelo";
  const std::string nginx = find_program("nginx");
  if (nginx.empty()) fail("bench_startup needs nginx (scripts/setup installs it)");

  tarvelo::test::TempDir work("tarvelo-bench-startup-");
  const fs::path app = work.path() / "app", config_home = work.path() / "config", ngx = work.path() / "nginx";
  fs::create_directories(app / "tray");
  fs::create_directories(config_home);
  fs::create_directories(ngx / "html");
  fs::create_directories(ngx / "tmp");
  fs::copy_file(fs::path(tarvelo::test::source_dir()) / "tray" / "tarvelo.html", app / "tray" / "tarvelo.html");
  std::ofstream(ngx / "html" / "config") << "{}";
  // nginx started by root serves as nobody, who must reach its files.
  for (const auto& d : {work.path(), ngx, ngx / "html"}) fs::permissions(d, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(ngx / "html" / "config", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"GH_API", std::nullopt},
      {"GH_TOKEN", std::nullopt}, {"TARVELO_LAUNCHER", std::nullopt}, {"HOME", work.str()},
      {"XDG_CONFIG_HOME", config_home.string()}};

  auto start_program = [&](const fs::path& app_dir, int port, Clock::time_point& t0) {
    auto e = env;
    e.push_back({"TARVELO_APP_DIR", app_dir.string()});
    e.push_back({"TARVELO_PORT", std::to_string(port)});
    t0 = Clock::now();
    return Child({exe, "--no-browser"}, (work.path() / "program.txt").string(), e);
  };

  // One unmeasured run leaves what a user's APP_DIR holds (the job history,
  // the log, the bridge token).
  std::string token;
  {
    const int port = tarvelo::test::free_port();
    Clock::time_point t0;
    Child p = start_program(app, port, t0);
    if (first_answer_ms(t0, port, "/", "", p) < 0) fail("the program did not start:\n" + slurp(work.path() / "program.txt"));
    token = bridge_token(port, config_home.string());
  }

  Sample usual, first, peer;
  for (int r = 0; r < runs; ++r) {
    {  // the program, in the APP_DIR used before
      const int port = tarvelo::test::free_port();
      Clock::time_point t0;
      Child p = start_program(app, port, t0);
      const double ms = first_answer_ms(t0, port, "/api/bridge/config", token, p);
      if (ms < 0) fail("the program did not answer:\n" + slurp(work.path() / "program.txt"));
      usual.start_ms.push_back(ms);
      std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
      usual.idle.push_back(memory_of(p.pid()));
    }
    {  // the program's first start ever, in an empty APP_DIR
      const fs::path fresh = work.path() / ("fresh-" + std::to_string(r));
      fs::create_directories(fresh / "tray");
      fs::copy_file(app / "tray" / "tarvelo.html", fresh / "tray" / "tarvelo.html");
      const int port = tarvelo::test::free_port();
      Clock::time_point t0;
      Child p = start_program(fresh, port, t0);
      const double ms = first_answer_ms(t0, port, "/api/bridge/config", token, p);
      if (ms < 0) fail("the program did not answer:\n" + slurp(work.path() / "program.txt"));
      first.start_ms.push_back(ms);
    }
    {  // nginx
      const int port = tarvelo::test::free_port();
      const std::string p = ngx.string();
      std::ofstream(ngx / "nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << p << "/nginx.pid;\nerror_log " << p
                                        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                        << "  client_body_temp_path " << p << "/tmp; proxy_temp_path " << p << "/tmp;\n"
                                        << "  fastcgi_temp_path " << p << "/tmp; uwsgi_temp_path " << p << "/tmp;\n"
                                        << "  scgi_temp_path " << p << "/tmp;\n"
                                        << "  server { listen 127.0.0.1:" << port << "; location / { root " << p
                                        << "/html; } }\n}\n";
      const auto t0 = Clock::now();
      Child n({nginx, "-c", (ngx / "nginx.conf").string(), "-p", p}, (ngx / "out.txt").string());
      const double ms = first_answer_ms(t0, port, "/config", "", n);
      if (ms < 0) fail("nginx did not answer:\n" + slurp(ngx / "error.log"));
      peer.start_ms.push_back(ms);
      std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
      peer.idle.push_back(memory_of(n.pid()));
    }
  }

  std::printf("headless start to the first answer, and memory %.0f s later; %d runs each, taking turns, medians\n\n",
              idle_seconds, runs);
  print("program (APP_DIR used before)", usual);
  print("program (first start, empty APP_DIR)", first);
  print("nginx (master and worker)", peer);
  const double start = median(usual.start_ms);
  std::vector<double> rss;
  for (const auto& m : usual.idle) rss.push_back(m.rss_mib);
  std::printf("\n  start: program / nginx = %.1f; program start <= 50 ms: %s\n", start / median(peer.start_ms),
              start <= 50 ? "met" : "NOT met");
  std::printf("  idle RSS: program <= 20 MiB: %s\n", median(rss) <= 20 ? "met" : "NOT met");
  return 0;
}
