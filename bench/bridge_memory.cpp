// The bridge's memory around a burst: resident size when idle, at the peak
// of 20 000 mixed requests (reads, writes, refusals; each on a connection of
// its own, 64 at a time), and 10 s and 40 s after the burst (when the
// workers started beyond one per core have ended), with the ratios to the
// idle size. Starts the program itself on a temporary APP_DIR:
//
//   build/bench_bridge_memory [requests, default 20000]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"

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

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so at least one request is sent.
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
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
  // Lets the start-up settle before the size that all ratios rest on is read.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = rss_kib(program.pid());

  std::atomic<int> next{0}, failed{0};
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Only this thread writes peak, so a separate load and store lose nothing. A spike shorter
      // than the 20 ms pause can go unseen.
      peak = std::max(peak.load(), rss_kib(program.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      // Each number goes to exactly one thread, and a thread ends when it draws one at or above
      // total.
      for (int i; (i = next++) < total;) {
        // Made anew for each request, hence a connection of its own.
        httplib::Client cli("127.0.0.1", program.port());
        cli.set_read_timeout(60);
        httplib::Headers auth = {{"X-Tarvelo-Token", token}};
        auto send = [&]() -> httplib::Result {
          // The number picks the kind, so 20000 requests hold 2500 of each, whichever threads send
          // them.
          switch (i % 8) {
            case 0: return cli.Get("/api/bridge/config", auth);
            case 1: return cli.Get("/api/bridge/status", auth);
            case 2: return cli.Get("/api/bridge/logs?count=50", auth);
            // These numbers are all odd, so i % 50 gives 25 different keys, k1 to k49, which are
            // written over and over.
            case 3:
              return cli.Post("/api/bridge/save-setting", auth,
                              "{\"key\": \"k" + std::to_string(i % 50) + "\", \"value\": \"" + std::string(2000, 'v') + "\"}",
                              "application/json");
            case 4: return cli.Get("/api/bridge/config");  // no token
            // The JSON breaks off after the colon, so the body cannot be parsed.
            case 5: return cli.Post("/api/bridge/config", auth, "{\"a\": ", "application/json");
            case 6:
              return cli.Post("/api/bridge/save-setting", auth,
                              "{\"key\": \"deep\", \"value\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
                              "application/json");
            default: return cli.Post("/api/bridge/save-setting", auth, std::string(200000, 'x'), "text/plain");
          }
        };
        // A refusal with an error status is still an answer; only a request without a response
        // counts here.
        if (!send()) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Set after the clients have ended, so sampling covers the whole burst.
  done = true;
  sampler.join();
  const long at_end = rss_kib(program.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after = rss_kib(program.pid());
  // Adds to the 10 s above, which makes 40 s since the burst.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const long later = rss_kib(program.pid());

  std::printf("%d mixed requests in %.1f s (%d without an answer)\n", total, took, failed.load());
  std::printf("%-22s %10s %8s\n", "resident size", "MiB", "× idle");
  // With 51200 KiB idle, 76800 KiB prints as 75.0 MiB and 1.50.
  auto row = [&](const char* what, long kib) {
    std::printf("%-22s %10.1f %8.2f\n", what, kib / 1024.0, idle > 0 ? static_cast<double>(kib) / idle : 0.0);
  };
  row("idle", idle);
  row("peak", peak.load());
  row("end of the burst", at_end);
  row("10 s after", after);
  row("40 s after", later);  // the extra workers have ended by then
  return 0;
}
