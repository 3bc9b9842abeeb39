// Requests per second and latency percentiles of GET /api/bridge/config at 1,
// 8 and 32 connections, against a running program:
//
//   TARVELO_APP_DIR=$(mktemp -d) TARVELO_PORT=18999 build/tarvelo --no-tray --no-browser &
//   build/bench_bridge 18999 [seconds per level, default 3]
//
// Each connection is one thread with its own keep-alive client, sending the
// next request as soon as the previous answer arrived.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Level {
  int connections = 0;
  double seconds = 0;
  std::size_t ok = 0;
  std::size_t failed = 0;
  std::vector<double> latencies_ms;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

Level run_level(int port, int connections, double seconds) {
  Level level;
  level.connections = connections;
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(connections));
  std::vector<std::size_t> failures(static_cast<std::size_t>(connections), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(30);
      auto& lat = per_thread[static_cast<std::size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        auto r = cli.Get("/api/bridge/config");
        const auto t1 = Clock::now();
        if (r && r->status == 200)
          lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        else
          ++failures[static_cast<std::size_t>(c)];
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  level.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t c = 0; c < per_thread.size(); ++c) {
    level.latencies_ms.insert(level.latencies_ms.end(), per_thread[c].begin(), per_thread[c].end());
    level.failed += failures[c];
  }
  level.ok = level.latencies_ms.size();
  std::sort(level.latencies_ms.begin(), level.latencies_ms.end());
  return level;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 17890;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  if (port <= 0 || port > 65535 || seconds <= 0) {
    std::fprintf(stderr, "usage: %s [port] [seconds per level]\n", argv[0]);
    return 2;
  }
  {
    httplib::Client probe("127.0.0.1", port);
    auto r = probe.Get("/api/bridge/config");
    if (!r || r->status != 200) {
      std::fprintf(stderr,
                   "no Tarvelo bridge answers on 127.0.0.1:%d; start one first, e.g.\n"
                   "  TARVELO_APP_DIR=$(mktemp -d) TARVELO_PORT=%d build/tarvelo --no-tray --no-browser &\n",
                   port, port);
      return 1;
    }
  }
  std::printf("GET /api/bridge/config on 127.0.0.1:%d, %.1f s per level\n\n", port, seconds);
  std::printf("%11s %10s %10s %9s %9s %9s %9s %9s\n", "connections", "requests", "req/s", "p50 ms", "p90 ms",
              "p99 ms", "max ms", "failed");
  for (int connections : {1, 8, 32}) {
    Level l = run_level(port, connections, seconds);
    const auto& s = l.latencies_ms;
    std::printf("%11d %10zu %10.0f %9.3f %9.3f %9.3f %9.3f %9zu\n", l.connections, l.ok,
                static_cast<double>(l.ok) / l.seconds, percentile(s, 50), percentile(s, 90), percentile(s, 99),
                s.empty() ? 0.0 : s.back(), l.failed);
  }
  return 0;
}
