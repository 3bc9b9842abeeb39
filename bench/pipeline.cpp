// Cost of the bridge on one pipeline step: POST /api/bridge/pipeline-step
// through the real program against a fake backend, beside two bare loopback
// round trips of the same sizes (the page's request and answer; the step's
// request to the backend and its answer), in one run.
//
//   bench_pipeline [--runs N] [--cores LIST]
//
// Every leg goes over a connection kept alive, as the page's browser keeps
// its own and the program keeps its connections to the backend, with the
// same client, and the legs take turns, so that each figure sees the same
// machine. The program is the build's own (TARVELO_EXE names another); it
// and the fake backend run on the given cores (default: all usable ones).
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/peers.h"
#include "core/prompts_v2.h"
#include "lib/http_client.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvelo;
using namespace bench;

struct Leg {
  std::string name;
  std::function<bool()> once;
  std::vector<double> ms;
};

std::string post(int port, const std::string& path, const std::string& body, const std::string& token) {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!token.empty()) r += "X-Tarvelo-Token: " + token + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  std::string cores;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cores" && i + 1 < argc) cores = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--cores LIST]\n", argv[0]);
      return 2;
    }
  }
  if (!cores.empty()) pin_to(parse_cores(cores));
  if (!std::getenv("TARVELO_EXE")) ::setenv("TARVELO_EXE", TARVELO_BINARY_DIR "/tarvelo", 1);

  // A job description of realistic size and the parse that comes back.
  std::string jd;
  while (jd.size() < 3000) jd += "岗位职责：负责后端服务的设计与开发，参与高并发系统的优化。";
  const json parse_answer = json::object({{"core_skills", json::array()}, {"summary", std::string(120, 'x')}});
  const std::string answer = json_text::dumps(parse_answer);

  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active", test::Reply::json(R"({"experiments": []})"));
  backend.set_handler([&](const test::RecordedRequest&) { return test::Reply::json(answer); });

  test::TempDir dir("tarvelo-bench-pipeline-");
  const fs::path config_home = dir.path() / "config";
  fs::create_directories(config_home);
  test::ProgramOptions o;
  o.app_dir = (dir.path() / "app").string();
  fs::create_directories(o.app_dir);
  o.env["TARVELO_API"] = backend.base_url();
  o.env["XDG_CONFIG_HOME"] = config_home.string();
  o.env["HOME"] = dir.str();
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                 "GH_API", "GH_TOKEN", "TARVELO_LAUNCHER"};
  test::Program program(o);
  if (!program.wait_ready(60)) fail("the program did not start:\n" + program.output());
  const std::string token = bridge_token(program.port(), config_home.string());

  RawClient page(program.port()), peer(backend.port());
  auto answered = [&](RawClient& c, const std::string& request, const std::string& expected) {
    auto a = c.send(request);
    return a && a->status == 200 && a->body == expected;
  };

  // jd_parse is kept in the job history (a write to its database, on the
  // disk before the answer); harness_check is not.
  struct Step {
    std::string name, argument, key, prompt;
  };
  const std::vector<Step> steps = {{"jd_parse", "jd_text", "jd", prompts_v2::P2_JD_PARSE_V2},
                                   {"harness_check", "opener", "opener", prompts_v2::P5_HARNESS_CHECK_V2}};
  std::printf("one pipeline step through the bridge beside bare loopback round trips of the same sizes,\n"
              "%d runs each, taking turns, every leg on a kept-alive connection\n", runs);
  for (const auto& step : steps) {
    const std::string page_body = json_text::dumps(json::object(
        {{"step", step.name}, {"data", json_text::dumps(json::object({{step.argument, jd}, {"resume_text", ""}}))}}));
    const std::string step_body = json_text::dumps(json::object({{step.key, jd}, {"system_prompt", step.prompt}}));
    std::vector<Leg> legs = {
        {"bridge step",
         [&] { return answered(page, post(program.port(), "/api/bridge/pipeline-step", page_body, token), answer); },
         {}},
        {"bare page leg", [&] { return answered(peer, post(backend.port(), "/bare-page", page_body, ""), answer); }, {}},
        {"bare backend leg", [&] { return answered(peer, post(backend.port(), "/bare-step", step_body, ""), answer); },
         {}},
        // The program's own client on the backend leg, in this process.
        {"backend leg, our HTTP client",
         [&] {
           http::Request r;
           r.method = "POST";
           r.url = backend.base_url() + "/bare-client";
           r.headers = {{"Content-Type", "application/json"}};
           r.body = step_body;
           try {
             return http::send(r).body == answer;
           } catch (const std::exception&) {
             return false;
           }
         },
         {}},
    };
    for (int i = 0; i < 20; ++i)  // warm up every path
      for (auto& l : legs)
        if (!l.once()) fail("a request of '" + l.name + "' failed:\n" + program.output());
    backend.clear_requests();
    const std::size_t connections_before = backend.connections();
    for (int i = 0; i < runs; ++i)
      for (auto& l : legs) {
        const auto t0 = Clock::now();
        if (!l.once()) fail("a request of '" + l.name + "' failed");
        l.ms.push_back(ms_since(t0));
      }
    const std::size_t connections = backend.connections() - connections_before;
    const std::size_t to_backend = backend.count("/v1/experiments/active") + backend.count("/v1/" + step.name);

    std::printf("\n%s%s (%zu B in, %zu B out)\n", step.name.c_str(),
                step.name == "jd_parse" ? ", kept in the job history" : ", not kept in the job history",
                page_body.size(), answer.size());
    std::printf("  %-30s %10s %10s %10s\n", "", "median ms", "p90 ms", "min ms");
    for (const auto& l : legs)
      std::printf("  %-30s %10.3f %10.3f %10.3f\n", l.name.c_str(), median(l.ms), percentile(l.ms, 90),
                  *std::min_element(l.ms.begin(), l.ms.end()));
    const double bare = median(legs[1].ms) + median(legs[2].ms);
    std::printf("  the bridge sent %zu requests to the backend (the experiments, then the step) over %zu new connections\n",
                to_backend, connections);
    std::printf("  bare legs: page leg (%zu B) + backend leg (%zu B) = %.3f ms\n", page_body.size(), step_body.size(),
                bare);
    std::printf("  ratio bridge / (page leg + backend leg) = %.2f (goal <= 1.2: %s)\n", median(legs[0].ms) / bare,
                median(legs[0].ms) / bare <= 1.2 ? "met" : "NOT met");
  }
  backend.stop();
  return 0;
}
