// Time to the page's first byte: GET / of the real program, as Chromium asks
// for it (Accept-Encoding: gzip, deflate, br), beside a bare loopback server
// in this process that sends the same compressed bytes it holds ready, and
// their ratio.
//
//   bench_page [requests]
//
// The program is started headless on a temporary APP_DIR holding the
// project's page (TARVELO_EXE names the program; default: the build's own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/program.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Milliseconds from sending a GET on a new connection to its first byte.
double first_byte_ms(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept-Encoding: gzip, deflate, br\r\nConnection: close\r\n" +
                          (token.empty() ? std::string() : "X-Tarvelo-Token: " + token + "\r\n") + "\r\n";
  const auto t0 = Clock::now();
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::exit(1);
  char c;
  if (::recv(fd, &c, 1, 0) != 1) {
    std::fprintf(stderr, "no answer\n");
    std::exit(1);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return ms;
}

struct Stats {
  double median = 0, p90 = 0;
};

Stats measure(int port, int n, const std::string& token = "") {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(first_byte_ms(port, token));
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

std::string gzip_of(const std::string& raw) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  const fs::path page = fs::path(tarvelo::test::source_dir()) / "tray" / "tarvelo.html";
  std::ifstream in(page, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string raw = ss.str();

  tarvelo::test::TempDir app;
  fs::create_directories(app.path() / "tray");
  fs::copy_file(page, app.path() / "tray" / "tarvelo.html");
  tarvelo::test::ProgramOptions po;
  po.app_dir = app.str();
  tarvelo::test::Program program(po);
  if (!program.wait_ready(60)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", program.output().c_str());
    return 1;
  }

  // The peer: the same compressed bytes, ready, from a bare server.
  const std::string gz = gzip_of(raw);
  httplib::Server bare;
  bare.Get("/", [&gz](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content_provider(gz.size(), "text/html; charset=utf-8",
                             [&gz](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                               return sink.write(gz.data() + off, len);
                             });
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread t([&bare] { bare.listen_after_bind(); });

  // The page, as a browser or a tool with the token asks for it.
  const std::string token = program.token();
  first_byte_ms(program.port(), token);  // the first request compresses the page
  const Stats ours = measure(program.port(), n, token);
  const Stats peer = measure(bare_port, n);
  bare.stop();
  t.join();

  std::printf("page: %zu bytes, %zu gzip-compressed; %d requests each, new connection per request\n", raw.size(),
              gz.size(), n);
  std::printf("%-28s %10s %10s\n", "", "median ms", "p90 ms");
  std::printf("%-28s %10.3f %10.3f\n", "tarvelo GET / (first byte)", ours.median, ours.p90);
  std::printf("%-28s %10.3f %10.3f\n", "bare loopback server", peer.median, peer.p90);
  std::printf("ratio (tarvelo / bare): %.2f median, %.2f p90\n", ours.median / peer.median, ours.p90 / peer.p90);
  return 0;
}
