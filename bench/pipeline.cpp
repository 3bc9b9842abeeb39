// Cost of the bridge on one pipeline step: the time of POST
// /api/bridge/pipeline-step through the real program against a fake backend,
// beside two bare loopback round trips of the same sizes (the page's request
// and answer, and the step's request to the backend and its answer).
//
//   bench_pipeline [iterations]
//
// The program is started headless with TARVELO_API pointing at the fake
// backend (TARVELO_EXE names the program; default: the build's own).
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/prompts_v2.h"
#include "lib/http_client.h"
#include "tray/api.h"
#include "core/pipeline.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/program.h"

namespace {

using namespace tarvelo;
using Clock = std::chrono::steady_clock;

struct Stats {
  double median_ms = 0;
  double p90_ms = 0;
};

Stats measure(int n, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "a request failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// One POST on a fresh connection, as the page and the dispatcher make them.
bool post(int port, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120);
  auto r = c.Post(path, body, "application/json");
  return r && r->status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!std::getenv("TARVELO_EXE")) ::setenv("TARVELO_EXE", TARVELO_BINARY_DIR "/tarvelo", 1);

  // A job description of realistic size and the parse that comes back.
  std::string jd;
  while (jd.size() < 3000) jd += "岗位职责：负责后端服务的设计与开发，参与高并发系统的优化。";
  json parse_answer = json::object({{"core_skills", json::array()}, {"summary", std::string(120, 'x')}});
  const std::string answer = json_text::dumps(parse_answer);

  test::FakeServer backend;
  backend.on("GET", "/v1/experiments/active", test::Reply::json(R"({"experiments": []})"));
  backend.on("POST", "/v1/jd_parse", test::Reply::json(answer));
  backend.set_handler([&](const test::RecordedRequest&) { return test::Reply::json(answer); });

  test::TempDir dir;
  test::ProgramOptions o;
  o.app_dir = dir.str();
  o.env["TARVELO_API"] = backend.base_url();
  o.unset_env = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  test::Program program(o);
  if (!program.wait_ready(60)) {
    std::fprintf(stderr, "the program did not start:\n%s\n", program.output().c_str());
    return 1;
  }

  const std::string page_body = json_text::dumps(json::object(
      {{"step", "jd_parse"}, {"data", json_text::dumps(json::object({{"jd_text", jd}, {"resume_text", ""}}))}}));
  const std::string step_body = json_text::dumps(
      json::object({{"jd", jd}, {"system_prompt", prompts_v2::P2_JD_PARSE_V2}}));

  // Warm up both paths.
  for (int i = 0; i < 5; ++i) {
    post(program.port(), "/api/bridge/pipeline-step", page_body);
    post(backend.port(), "/bare", step_body);
  }
  backend.clear_requests();

  Stats bridge = measure(iterations, [&] { return post(program.port(), "/api/bridge/pipeline-step", page_body); });
  // The bare round trips answer with the same bytes as the bridge and the backend.
  backend.set_handler([&](const test::RecordedRequest&) { return test::Reply::json(answer); });
  Stats page_leg = measure(iterations, [&] { return post(backend.port(), "/bare-page", page_body); });
  Stats step_leg = measure(iterations, [&] { return post(backend.port(), "/bare-step", step_body); });
  // The same backend leg through the program's own HTTP client.
  Stats client_leg = measure(iterations, [&] {
    http::Request r;
    r.method = "POST";
    r.url = backend.base_url() + "/bare-client";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = step_body;
    try {
      return http::send(r).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  // The step service itself, in this process (no page leg).
  ::setenv("TARVELO_APP_DIR", dir.str().c_str(), 1);
  ::setenv("TARVELO_API", backend.base_url().c_str(), 1);
  pipeline::reload_api_base();
  api::BridgeAPI in_process;
  const json data = json_text::dumps(json::object({{"jd_text", jd}, {"resume_text", ""}}));
  Stats service = measure(iterations, [&] { return !in_process.run_pipeline_step("jd_parse", data).contains("error"); });
  backend.stop();

  const double bare = page_leg.median_ms + step_leg.median_ms;
  std::printf("pipeline-step through the bridge (jd_parse, %zu B in, %zu B out), %d runs\n", page_body.size(),
              answer.size(), iterations);
  std::printf("  bridge             median %8.3f ms   p90 %8.3f ms\n", bridge.median_ms, bridge.p90_ms);
  std::printf("  bare page leg      median %8.3f ms   p90 %8.3f ms   (%zu B)\n", page_leg.median_ms, page_leg.p90_ms,
              page_body.size());
  std::printf("  bare backend leg   median %8.3f ms   p90 %8.3f ms   (%zu B)\n", step_leg.median_ms, step_leg.p90_ms,
              step_body.size());
  std::printf("  backend leg, our HTTP client  median %8.3f ms   p90 %8.3f ms\n", client_leg.median_ms,
              client_leg.p90_ms);
  std::printf("  step service in process       median %8.3f ms   p90 %8.3f ms\n", service.median_ms,
              service.p90_ms);
  std::printf("  ratio bridge / (page leg + backend leg) = %.2f\n", bridge.median_ms / bare);
  std::printf("  (the bridge also loads the experiments: one more small GET per step)\n");
  return 0;
}
