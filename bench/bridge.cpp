// The bridge beside nginx, in one run on the same cores: GET
// /api/bridge/config against the same bytes served by nginx as a static
// file, at 32 and 256 connections (wrk, kept-alive connections, each sending
// its next request as soon as its answer came), and the page's first byte.
//
//   bench_bridge [--seconds S] [--rounds N] [--server-cores LIST] [--load-cores LIST]
//
// Both servers run on the server cores (default: the first two usable cores
// when there are four or more), wrk on the load cores (up to four of the
// others; with fewer than four cores everything shares them). Rounds
// alternate the two servers; the figures are the medians of the rounds.
// The program is the build's own (TARVELO_EXE names another); nginx and wrk
// come from the system (scripts/setup installs both).
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "bench/peers.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace bench;

// Puts two HTTP servers under the same load and prints their throughput, latency and page times
// with the ratios between them. main starts the program and nginx while pinned to the server
// cores, stores the bridge's own answer as the file nginx serves, then moves to the load cores
// before it starts wrk. Each wrk run is parsed into a Load, the rounds of one level shrink to a
// single Load per server, and those give the verdicts at the end. The order matters: a child
// inherits the cores its parent has at the start, and nginx's file can be written only once the
// bridge has answered.
struct Options {
  double seconds = 3;
  int rounds = 3;
  std::string server_cores, load_cores;
  std::vector<int> levels = {32, 256};
  int page_requests = 40;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the value just taken is not read as an option on the next
    // turn.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--server-cores") o.server_cores = value();
    else if (a == "--load-cores") o.load_cores = value();
    else if (a == "--levels") {
      // The given list replaces the default levels instead of adding to them. It goes through the
      // parser of the core lists, so "32,256" gives one level for each number.
      o.levels.clear();
      for (int c : parse_cores(value())) o.levels.push_back(c);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds S] [--rounds N] [--server-cores LIST] [--load-cores LIST] [--levels 32,256]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  // At least one round is needed: the medians and the ratios further down count on a run of each
  // server at each level.
  if (o.seconds <= 0 || o.rounds <= 0) fail("--seconds and --rounds must be positive");
  return o;
}

// Figures of one wrk run, or of all rounds of a level together: there the first three are medians,
// while errors is a sum.
struct Load {
  double rps = 0;
  double p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

// Brings wrk's changing units to milliseconds: 850us becomes 0.85, 1.20s becomes 1200 and 2m
// becomes 120000. What is left over is already in ms.
double to_ms(double v, const std::string& unit) {
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  if (unit == "m") return v * 60000;
  return v;  // ms
}

// One wrk run against `url`.
Load run_wrk(const std::string& wrk, const std::string& url, int connections, int threads, double seconds,
             const std::string& token, const fs::path& out) {
  // wrk gets its duration in whole seconds, rounded up, so 2.5 runs as 3s and a fraction never
  // becomes a run of no length.
  std::vector<std::string> argv = {wrk, "-t", std::to_string(threads), "-c", std::to_string(connections),
                                   "-d", std::to_string(static_cast<int>(std::ceil(seconds))) + "s", "--latency",
                                   "--timeout", "10s"};
  // An empty token leaves the header out, as for nginx, which does not need it.
  if (!token.empty()) argv.insert(argv.end(), {"-H", "X-Tarvelo-Token: " + token});
  argv.push_back(url);
  Child c(argv, out.string());
  // The minute on top of the duration leaves room for answers still due, for which wrk itself
  // waits up to 10 s.
  if (!c.wait(seconds + 60)) fail("wrk did not finish");
  const std::string text = slurp(out);
  Load l;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.rps = std::stod(m[1]);
  // The leading line break ties the match to a line of the latency table. The unit is captured
  // with the number because wrk picks one for each value.
  if (std::regex_search(text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s|m)\b)"))) l.p50_ms = to_ms(std::stod(m[1]), m[2]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s|m)\b)"))) l.p99_ms = to_ms(std::stod(m[1]), m[2]);
  // wrk prints this line only when there were such answers; without it the count stays as it is.
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) l.errors += std::stol(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    l.errors += std::stol(m[1]) + std::stol(m[3]) + std::stol(m[4]);
  // A run without throughput ends the benchmark with wrk's whole output as the reason, so no zero
  // gets into the medians or under a ratio.
  if (l.rps <= 0) fail("wrk gave no figures:\n" + text);
  return l;
}

// Tries to connect every 10 ms until something accepts, and closes that probe at once. Running out
// of time ends the benchmark, so a return means that the port has answered.
void wait_for_port(int port, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fail("nothing listens on port " + std::to_string(port));
}

// Keeps the pid file, the error log and the temporary folders under prefix, so that this nginx
// needs none of the system's paths. "daemon off" keeps it in the foreground as the direct child of
// this process. keepalive_requests is raised so that wrk's connections are seldom closed and
// opened anew in the middle of a run. The files' types come from default_type, since no table of
// types is included.
std::string nginx_config(const fs::path& prefix, int port, std::size_t workers) {
  const std::string p = prefix.string();
  return "worker_processes " + std::to_string(workers) + ";\n"
         "daemon off;\n"
         "pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log;\n"
         "events { worker_connections 4096; }\n"
         "http {\n"
         "  access_log off;\n"
         "  client_body_temp_path " + p + "/tmp; proxy_temp_path " + p + "/tmp; fastcgi_temp_path " + p + "/tmp;\n"
         "  uwsgi_temp_path " + p + "/tmp; scgi_temp_path " + p + "/tmp;\n"
         "  keepalive_requests 100000;\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    location = / { root " + p + "/html; try_files /index.html =404; default_type \"text/html; charset=utf-8\"; }\n"
         "    location / { root " + p + "/html; default_type application/json; }\n"
         "  }\n"
         "}\n";
}

// Builds a GET without a body. extra must hold whole header lines, each with its own line end,
// because the token and the closing blank line follow it directly. HTTP/1.1 keeps the connection
// open by default, so one client can send the same text again and again.
std::string request(int port, const std::string& path, const std::string& token, const std::string& extra = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra;
  if (!token.empty()) r += "X-Tarvelo-Token: " + token + "\r\n";
  return r + "\r\n";
}

struct PageTimes {
  double first_byte_ms = 0, total_ms = 0;
  std::size_t bytes = 0;
  std::string encoding;
};

// The page as a browser asks for it, `n` times on one kept-alive connection
// (after one warm-up request): medians.
PageTimes time_page(int port, const std::string& token, int n) {
  // These headers let a server choose a compressed answer, so the two may send different numbers
  // of bytes for the same page.
  const std::string req = request(port, "/", token,
                                  "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"
                                  "Accept-Encoding: gzip, deflate, br\r\n"
                                  "Accept-Language: zh-CN,zh;q=0.9\r\n");
  RawClient c(port);
  std::vector<double> first, total;
  PageTimes t;
  // Runs n + 1 times: with n = 40 there are 41 requests and 40 timings. The first gives only the
  // size and the encoding, so its warm-up cost stays out of the medians.
  for (int i = 0; i <= n; ++i) {
    auto a = c.send(req);
    if (!a || a->status != 200) fail("the page did not come on port " + std::to_string(port));
    if (i == 0) {
      t.bytes = a->body.size();
      std::smatch m;
      if (std::regex_search(a->head, m, std::regex(R"(\n[Cc]ontent-[Ee]ncoding:\s*([^\r\n]+))"))) t.encoding = m[1];
      continue;
    }
    first.push_back(a->first_byte_ms);
    total.push_back(a->total_ms);
  }
  t.first_byte_ms = median(first);
  t.total_ms = median(total);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  // Set before the program is started, and only when the caller has not named another.
  if (!std::getenv("TARVELO_EXE")) ::setenv("TARVELO_EXE", TARVELO_BINARY_DIR "/tarvelo", 1);
  const std::string nginx = find_program("nginx");
  const std::string wrk = find_program("wrk");
  if (nginx.empty() || wrk.empty()) fail("bench_bridge needs nginx and wrk (scripts/setup installs them)");

  const CorePlan cores = plan_cores(opt.server_cores, opt.load_cores);
  // Declared before the program and nginx, so it is destroyed after both and the folder outlives
  // the processes that use it.
  tarvelo::test::TempDir work("tarvelo-bench-bridge-");
  const fs::path app = work.path() / "app", config_home = work.path() / "config", nginx_dir = work.path() / "nginx";
  fs::create_directories(app / "tray");
  fs::create_directories(config_home);
  fs::create_directories(nginx_dir / "tmp");
  fs::create_directories(nginx_dir / "html" / "api" / "bridge");
  const fs::path page = fs::path(tarvelo::test::source_dir()) / "tray" / "tarvelo.html";
  fs::copy_file(page, app / "tray" / "tarvelo.html");
  fs::copy_file(page, nginx_dir / "html" / "index.html");
  // nginx started by root serves as nobody, who must reach its files.
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // The modes are set outright, since a strict umask could have left these folders closed to
  // nginx's workers.
  for (const auto& d : {nginx_dir, nginx_dir / "html", nginx_dir / "html" / "api", nginx_dir / "html" / "api" / "bridge"})
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);

  // Both servers start on the server cores, and stay there.
  pin_to(cores.servers);
  tarvelo::test::ProgramOptions po;
  po.app_dir = app.string();
  // Gives the program a configuration and home folder of its own, so the user's settings neither
  // shape the figures nor get changed by the run.
  po.env["XDG_CONFIG_HOME"] = config_home.string();
  po.env["HOME"] = work.str();
  po.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                  "GH_API", "GH_TOKEN", "TARVELO_LAUNCHER"};
  tarvelo::test::Program program(po);
  if (!program.wait_ready(60)) fail("the program did not start:\n" + program.output());
  const std::string token = bridge_token(program.port(), config_home.string());

  // The same bytes as a static file.
  {
    RawClient c(program.port());
    auto a = c.send(request(program.port(), "/api/bridge/config", token));
    if (!a || a->status != 200) fail("GET /api/bridge/config failed:\n" + (a ? a->head : std::string("no answer")));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its mode is set, nginx serves it and its size is printed.
    std::ofstream(nginx_dir / "html" / "api" / "bridge" / "config", std::ios::binary) << a->body;
  }
  for (const auto& f : {nginx_dir / "html" / "index.html", nginx_dir / "html" / "api" / "bridge" / "config"})
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const int nginx_port = tarvelo::test::free_port();
  // One nginx worker for each server core.
  std::ofstream(nginx_dir / "nginx.conf") << nginx_config(nginx_dir, nginx_port, cores.servers.size());
  Child nginx_proc({nginx, "-c", (nginx_dir / "nginx.conf").string(), "-p", nginx_dir.string()},
                   (nginx_dir / "out.txt").string());
  wait_for_port(nginx_port, 10);

  // Moves this process, and with it each wrk started from here on, to the load cores. The servers
  // already running keep theirs.
  pin_to(cores.load);
  std::printf("GET /api/bridge/config: the bridge beside nginx serving the same %zu bytes as a file\n",
              fs::file_size(nginx_dir / "html" / "api" / "bridge" / "config"));
  std::printf("servers on cores %s, wrk on cores %s; %d rounds of %.0f s per server and level, medians\n\n",
              cores_text(cores.servers).c_str(), cores_text(cores.load).c_str(), opt.rounds, std::ceil(opt.seconds));
  std::printf("%11s %8s %10s %9s %9s %7s\n", "connections", "server", "req/s", "p50 ms", "p99 ms", "errors");

  const std::string bridge_url = program.base_url() + "/api/bridge/config";
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(nginx_port) + "/api/bridge/config";
  struct Verdict {
    int connections;
    double rps_ratio, p99_ratio;
  };
  std::vector<Verdict> verdicts;
  for (int level : opt.levels) {
    // One thread per load core, at most 4 and never more than the connections, which wrk would
    // refuse. With 3 load cores, level 32 gets 3 threads and level 2 gets 2.
    const int threads = std::max(1, std::min<int>({level, static_cast<int>(cores.load.size()), 4}));
    std::map<std::string, std::vector<Load>> runs;
    for (int r = 0; r < opt.rounds; ++r) {
      // Even rounds start with nginx, odd ones with the bridge, so a slow drift of the machine
      // does not always fall on the same server.
      const bool nginx_first = r % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        // In round 1 nginx_first is false: k = 0 gives the bridge and k = 1 gives nginx.
        const bool is_nginx = (k == 0) == nginx_first;
        runs[is_nginx ? "nginx" : "bridge"].push_back(run_wrk(wrk, is_nginx ? nginx_url : bridge_url, level, threads,
                                                              opt.seconds, is_nginx ? "" : token,
                                                              work.path() / "wrk.txt"));
      }
    }
    std::map<std::string, Load> med;
    for (const auto& [name, loads] : runs) {
      std::vector<double> rps, p50, p99;
      long errors = 0;
      for (const auto& l : loads) {
        rps.push_back(l.rps);
        p50.push_back(l.p50_ms);
        p99.push_back(l.p99_ms);
        errors += l.errors;
      }
      // Each median is taken on its own, so the three figures of a row may come from different
      // rounds. Errors are added up, so that one bad round still shows.
      med[name] = {median(rps), median(p50), median(p99), errors};
      std::printf("%11d %8s %10.0f %9.3f %9.3f %7ld\n", level, name.c_str(), med[name].rps, med[name].p50_ms,
                  med[name].p99_ms, errors);
    }
    // Above 1 the first ratio speaks for the bridge, the second against it.
    verdicts.push_back({level, med["bridge"].rps / med["nginx"].rps, med["bridge"].p99_ms / med["nginx"].p99_ms});
  }

  std::printf("\n");
  for (const auto& v : verdicts) {
    // Up to 32 connections the bridge should reach 0.8 of nginx's rate, above that half: 45000
    // against 100000 is 0.45 and misses either goal.
    const double goal = v.connections <= 32 ? 0.8 : 0.5;
    std::printf("%4d connections: req/s bridge/nginx = %.2f (goal >= %.1f: %s), p99 bridge/nginx = %.2f (goal <= 1.5: %s)\n",
                v.connections, v.rps_ratio, goal, v.rps_ratio >= goal ? "met" : "NOT met", v.p99_ratio,
                v.p99_ratio <= 1.5 ? "met" : "NOT met");
  }

  // The page, as a browser asks for it.
  const PageTimes bp = time_page(program.port(), token, opt.page_requests);
  // The configuration above does not turn on gzip, which nginx leaves off by default, so this is
  // the plain file.
  const PageTimes np = time_page(nginx_port, "", opt.page_requests);
  std::printf("\nGET / (the page, %ju bytes on disk), %d requests on one kept-alive connection, medians\n",
              static_cast<std::uintmax_t>(fs::file_size(page)), opt.page_requests);
  std::printf("  bridge: first byte %7.3f ms, whole answer %7.3f ms, %zu bytes%s%s\n", bp.first_byte_ms, bp.total_ms,
              bp.bytes, bp.encoding.empty() ? "" : ", ", bp.encoding.c_str());
  std::printf("  nginx:  first byte %7.3f ms, whole answer %7.3f ms, %zu bytes%s%s\n", np.first_byte_ms, np.total_ms,
              np.bytes, np.encoding.empty() ? "" : ", ", np.encoding.c_str());
  std::printf("  first byte bridge/nginx = %.2f; bridge first byte <= 5 ms: %s\n", bp.first_byte_ms / np.first_byte_ms,
              bp.first_byte_ms <= 5 ? "met" : "NOT met");
  // A missed goal shows only in the text; the exit status stays 0.
  return 0;
}
