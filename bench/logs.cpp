// Cost of the log view: GET /api/bridge/logs?count=200 through the real
// program on a small log and on one of 100 MB, in the same run, with the
// ratio of their times and the program's peak memory after each.
//
//   bench_logs [iterations] [megabytes]
//
// The program is started headless on a temporary folder (TARVELO_EXE names
// the program; default: the build's own).
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(httplib::Client& c, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = c.Get("/api/bridge/logs?count=200");
    auto t1 = Clock::now();
    if (!r || r->status != 200) {
      std::fprintf(stderr, "the log route failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The program's peak resident memory so far, in MiB.
double peak_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

void write_log(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string line;
  for (std::size_t i = 0, written = 0; written < bytes; ++i) {
    line = "[Tarvelo] 第 " + std::to_string(i) + " 行：读取职位描述，复制 3 次，合并后 1200 字\n";
    out << line;
    written += line.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::size_t mb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 100;
  if (!std::getenv("TARVELO_EXE")) ::setenv("TARVELO_EXE", TARVELO_BINARY_DIR "/tarvelo", 1);
  tarvelo::test::TempDir dir("tarvelo-bench-logs-");
  tarvelo::test::ProgramOptions o;
  o.app_dir = dir.str();
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GH_API", "GH_TOKEN"};
  o.env = {{"HOME", dir.str()}, {"XDG_CONFIG_HOME", dir.str() + "/.config"}};
  tarvelo::test::Program prog(o);
  if (!prog.wait_ready(60)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", prog.output().c_str());
    return 1;
  }
  httplib::Client c("127.0.0.1", prog.port());
  c.set_read_timeout(120);
  const std::string log = dir.str() + "/tarvelo.log";

  write_log(log, 64 * 1024);
  const double small = median_ms(c, n);
  const double small_peak = peak_mib(prog.pid());
  write_log(log, mb * 1024 * 1024);
  const double large = median_ms(c, n);
  const double large_peak = peak_mib(prog.pid());

  std::printf("GET /api/bridge/logs?count=200, median of %d\n", n);
  std::printf("  64 KiB log: %8.3f ms   program's peak memory %6.1f MiB\n", small, small_peak);
  std::printf("  %zu MB log: %8.3f ms   program's peak memory %6.1f MiB\n", mb, large, large_peak);
  std::printf("  ratio (large / small): %.2f\n", large / small);
  return 0;
}
