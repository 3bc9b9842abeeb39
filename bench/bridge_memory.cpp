// The bridge's memory around a burst: resident size when idle, at the peak
// of 20 000 mixed requests (reads, writes, refusals; each on a connection of
// its own, 64 at a time), and 10 s and 40 s after the burst (when the
// workers started beyond one per core have ended), with the ratios to the
// idle size. Then its peak while 32 clients without the token flood header
// lines for 10 s, each reconnecting as soon as it was cut off, and the ratio
// to the idle size. Starts the program itself on a temporary APP_DIR:
//
//   build/bench_bridge_memory [requests, default 20000 | --flood-only]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/raw_http.h"

namespace {

// Reads a process's resident size from /proc while 64 threads send it a fixed mix of requests, and
// prints that size at five moments beside the idle one. The idle size is taken before a client
// starts; a sampler thread then follows the peak while the clients draw request numbers from one
// shared counter. Clients are joined first, then the sampler is stopped, and the later sizes are
// read after plain waits.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number follows the six characters of the key: atol skips the blanks and stops before "kB".
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// 32 clients flood header lines for `seconds`, each on a new connection as
// soon as the bridge cut its last one; the peak resident size meanwhile, and
// how many floods were cut off.
long flood_peak(const tarvelo::test::Program& program, double seconds, int& cut) {
  std::atomic<bool> done{false};
  std::atomic<long> peak{rss_kib(program.pid())};
  std::atomic<int> cuts{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib(program.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string block;
  while (block.size() < 16 * 1024) block += "a: b\r\n";
  const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) + "\r\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> senders;
  for (int i = 0; i < 32; ++i)
    senders.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        tarvelo::test::RawConnection c(program.port());
        if (!c.send(start)) continue;
        while (std::chrono::steady_clock::now() < until && c.send(block)) {
        }
        if (c.ended_within(2)) ++cuts;
      }
    });
  for (auto& t : senders) t.join();
  done = true;
  sampler.join();
  cut = cuts.load();
  return peak.load();
}

}  // namespace

int main(int argc, char** argv) {
  const bool flood_only = argc > 1 && std::strcmp(argv[1], "--flood-only") == 0;
  const int total = argc > 1 && !flood_only ? std::max(1, std::atoi(argv[1])) : 20000;
  if (!std::getenv("TARVELO_EXE")) ::setenv("TARVELO_EXE", TARVELO_BINARY_DIR "/tarvelo", 1);
  tarvelo::test::TempDir app, home;
  tarvelo::test::ProgramOptions o;
  o.app_dir = app.str();
  o.env = {{"HOME", home.str()}, {"XDG_CONFIG_HOME", home.str() + "/.config"}};
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GH_API", "GH_TOKEN", "TARVELO_LAUNCHER"};
  tarvelo::test::Program program(o);
  if (!program.wait_ready(60)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", program.output().c_str());
    return 1;
  }
  const std::string token = program.token();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = rss_kib(program.pid());
  auto row = [&](const char* what, long kib) {
    std::printf("%-22s %10.1f %8.2f\n", what, kib / 1024.0, idle > 0 ? static_cast<double>(kib) / idle : 0.0);
  };
  auto flood = [&] {
    int cut = 0;
    const long peak = flood_peak(program, 10, cut);
    std::printf("32 clients flooding header lines for 10 s without the token (%d floods cut off)\n", cut);
    std::printf("%-22s %10s %8s\n", "resident size", "MiB", "× idle");
    row("idle", idle);
    row("peak of the floods", peak);
  };
  if (flood_only) {
    flood();
    return 0;
  }

  std::atomic<int> next{0}, failed{0};
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_kib(program.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      for (int i; (i = next++) < total;) {
        httplib::Client cli("127.0.0.1", program.port());
        cli.set_read_timeout(60);
        httplib::Headers auth = {{"X-Tarvelo-Token", token}};
        auto send = [&]() -> httplib::Result {
          switch (i % 8) {
            case 0: return cli.Get("/api/bridge/config", auth);
            case 1: return cli.Get("/api/bridge/status", auth);
            case 2: return cli.Get("/api/bridge/logs?count=50", auth);
            case 3:
              return cli.Post("/api/bridge/save-setting", auth,
                              "{\"key\": \"k" + std::to_string(i % 50) + "\", \"value\": \"" + std::string(2000, 'v') + "\"}",
                              "application/json");
            case 4: return cli.Get("/api/bridge/config");  // no token
            case 5: return cli.Post("/api/bridge/config", auth, "{\"a\": ", "application/json");
            case 6:
              return cli.Post("/api/bridge/save-setting", auth,
                              "{\"key\": \"deep\", \"value\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
                              "application/json");
            default: return cli.Post("/api/bridge/save-setting", auth, std::string(200000, 'x'), "text/plain");
          }
        };
        if (!send()) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  const long at_end = rss_kib(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after = rss_kib(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const long later = rss_kib(program.pid());

  std::printf("%d mixed requests in %.1f s (%d without an answer)\n", total, took, failed.load());
  std::printf("%-22s %10s %8s\n", "resident size", "MiB", "× idle");
  row("idle", idle);
  row("peak", peak.load());
  row("end of the burst", at_end);
  row("10 s after", after);
  row("40 s after", later);  // the extra workers have ended by then
  std::printf("\n");
  flood();
  return 0;
}
