// Cost of the send loop per job greeted, on the tests' own recruiting site in
// a real Chromium under Xvfb, with the real OCR and the AI answering at once
// (pace shortened): wall time and CPU seconds of this process per job, split
// by the loop's stages (open, read, AI, chat, type, verify, confirm), and how
// many looks needed no recognition because the screen had not changed.
//
//   bench_send_loop [--jobs N]
//
// The peer, in the same run on the same desktop: the same jobs with every
// look recognised whole (no reuse of an unchanged screen's text); the ratio
// of their CPU seconds per job is printed.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/jd_reader.h"
#include "core/send_loop.h"
#include "core/site_profile.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_site.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvelo;
using Clock = std::chrono::steady_clock;

constexpr int W = 1100, H = 720;
// Factor applied to waits above 0.3 s by the clock that main installs.
constexpr double PACE = 0.02;
// Printing order. Names must match what stage_of returns, since print looks each one up: a stage
// left out here would be timed but not shown.
const char* STAGES[] = {"open", "read", "AI", "chat", "type", "verify", "confirm", "other"};

// Steps are matched by the exact text the loop reports. "发送" and "确认发送" share "confirm", and an
// unlisted step counts as "other".
const char* stage_of(const std::string& step) {
  static const std::map<std::string, const char*> m = {
      {"打开职位", "open"},   {"读取职位描述", "read"}, {"AI 分析", "AI"},     {"打开聊天", "chat"},
      {"输入开场白", "type"}, {"核对输入", "verify"},   {"发送", "confirm"}, {"确认发送", "confirm"}};
  auto it = m.find(step);
  return it == m.end() ? "other" : it->second;
}

// Counts the CPU time of all threads in this process, so it can grow faster than wall time. The
// browser's own processes are not included.
double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
double wall_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Stage times are sums over the whole run; print divides them by the jobs sent.
struct Result {
  int sent = 0, looks = 0, recognised = 0;
  std::map<std::string, std::pair<double, double>> stage;  // wall, cpu
  double wall = 0, cpu = 0;
  std::string end;
};

// Performs one measured run. Both runs use the same site and browser, so `tag` keeps their job ids
// apart (B1, B2 against P1, P2).
Result run(test::FakeRecruitingSite& site, const site_profile::Profile& profile, int jobs, bool changes_only,
           const std::string& tag) {
  std::vector<test::SiteJob> list;
  for (int i = 0; i < jobs; ++i) {
    test::SiteJob j;
    j.id = tag + std::to_string(i + 1);
    j.title = std::string(i % 2 ? "后端开发工程师" : "数据平台工程师") + std::to_string(i + 1) + "组";
    j.salary = std::to_string(20 + i) + "-" + std::to_string(35 + i) + "K";
    j.company = "星河科技";
    j.lines = {"岗位职责：负责核心系统的设计与开发", "参与技术方案评审", "任职要求：本科及以上学历", "职位编号：" + j.id};
    list.push_back(j);
  }
  if (!site.show(list, {})) throw std::runtime_error("the site did not draw its jobs");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Result r;
  // Guards the recognition count and the stage timer, which the callbacks change. They capture
  // these locals by reference, so the locals are declared before `loop` and outlive it.
  std::mutex mu;
  std::string step = "other";
  double t_wall = wall_now(), t_cpu = cpu_now();
  send_loop::Deps d;
  d.process_job = [](const std::string& jd, const std::string&, const json&) {
    const auto at = jd.find("职位编号：");
    // Takes up to four bytes after the marker, so that openers differ between jobs. If the marker
    // was not recognised, the opener goes out without a code.
    const std::string code = at == std::string::npos ? "" : jd.substr(at + std::string("职位编号：").size(), 4);
    return json{{"skip", false}, {"opener", "您好，我对这个职位很感兴趣" + code}, {"jd", json::object()},
                {"bridge", {{"match_score", 90}}}};
  };
  d.resume = [] { return std::string("张三，五年后端开发经验"); };
  d.ai_available = [] { return true; };
  d.store = std::make_shared<send_loop::MemoryJobStore>();
  // The one setting that differs between the two measured runs.
  d.ocr_changes_only = changes_only;
  auto base_ocr = [](const platform::Image& img) { return jd_reader::_ocr(img); };
  d.ocr = [&, base_ocr](const platform::Image& img) {
    {
      // The lock covers only the count. Recognition runs outside it, so a slow look does not hold
      // up on_change.
      std::lock_guard lk(mu);
      ++r.recognised;
    }
    return base_ocr(img);
  };
  d.on_change = [&](const send_loop::Status& s) {
    std::lock_guard lk(mu);
    const std::string now = s.step.empty() ? "other" : stage_of(s.step);
    // Updates within one stage leave the timer running, so going from "发送" to "确认发送" stays a
    // single "confirm" stretch.
    if (now == step) return;
    const double w = wall_now(), c = cpu_now();
    // Time is charged to the stage being left. If "read" began at 10.0 s and "AI" begins at 12.5
    // s, "read" gains 2.5 s; later visits add to the same sum.
    r.stage[step].first += w - t_wall;
    r.stage[step].second += c - t_cpu;
    t_wall = w, t_cpu = c, step = now;
  };
  send_loop::SendLoop loop(d);
  const double w0 = wall_now(), c0 = cpu_now();
  loop.start(profile, send_loop::Options{send_loop::Mode::auto_send, jobs, 60});
  // The time limit grows with the work: 4 jobs allow 360 s.
  loop.wait_for([](const send_loop::Status& s) { return s.state == "finished" || s.state == "stopped" || s.state == "paused"; },
                60.0 * jobs + 120);
  send_loop::Status s = loop.status();
  // A paused loop is told to stop before join waits for it. The status was copied earlier, so the
  // printed end still says "paused".
  if (s.state == "paused") loop.stop();
  loop.join();
  r.wall = wall_now() - w0;
  r.cpu = cpu_now() - c0;
  r.sent = s.sent;
  r.end = s.state + "：" + s.reason;
  return r;
}

void print(const char* name, const Result& r) {
  // Averages are over jobs actually sent, not jobs asked for. With none sent the divisor is 1 and
  // the totals are printed.
  const int n = std::max(1, r.sent);
  std::printf("%s: %d sent (%s); per job %.2f s, %.2f CPU s; recognitions %d\n", name, r.sent, r.end.c_str(),
              r.wall / n, r.cpu / n, r.recognised);
  for (const char* st : STAGES) {
    auto it = r.stage.find(st);
    if (it == r.stage.end()) continue;
    std::printf("  %-8s %7.2f s  %6.2f CPU s per job\n", st, it->second.first / n, it->second.second / n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Text that is not a number reads as 0 and becomes 1 job. A final "--jobs" without a value
    // falls through to the usage message.
    if (a == "--jobs" && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--jobs N]\n", argv[0]);
      return 2;
    }
  }
  if (auto why = test::desktop_unavailable()) {
    std::fprintf(stderr, "no desktop here: %s\n", why->c_str());
    // Distinct from 1 (no browser window) and 2 (bad arguments), so a caller can tell a missing
    // desktop from a failure.
    return 77;
  }
  const fs::path models = fs::path(test::source_dir()) / "models";
  test::TempDir app("tarvelo-bench-sendloop-");
  platform::set_env("TARVELO_APP_DIR", app.str());
  platform::set_env("TARVELO_MODELS_DIR", models.string());
  platform::set_env("TZ", "Asia/Shanghai");
  // Inside the first sending window, human pacing shortened.
  const double fixed = clock::local_to_epoch(2026, 12, 21, 9, 40, 0);
  // The loop's time of day stands still at 9:40, so a long run cannot drift out of the sending
  // window. The measurements use the steady and CPU clocks and are unaffected.
  clock::ScopedClock paced([fixed] { return fixed; },
                           [](double s) {
                             // Waits up to 0.3 s, such as those around the select-all and copy
                             // keys in chat_typing, run in full. A 0.5 s poll shrinks to 0.01 s
                             // and a 10 s pause to 0.2 s.
                             if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s <= 0.3 ? s : s * PACE));
                           });
  test::DesktopSession::Options dopts;
  dopts.width = W;
  dopts.height = H;
  test::DesktopSession desktop(dopts);
  test::FakeRecruitingSite site;
  test::Chromium::Options copts;
  copts.width = W;
  copts.height = H;
  test::Chromium browser(desktop, site.url(), copts);
  if (!browser.wait_window(90)) {
    std::fprintf(stderr, "Chromium did not show a window\n");
    return 1;
  }
  test::run_in_session(desktop, {"xdotool", "mousemove", "550", "400"});
  const json doc = json::parse(files::read_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json"));
  const site_profile::Profile profile = site_profile::parse(doc, "fakesite", "fakesite.json");

  Result mine = run(site, profile, jobs, true, "B");
  Result peer = run(site, profile, jobs, false, "P");
  print("send loop (changed parts read)", mine);
  print("peer (every look read whole)", peer);
  // A ratio below 1 means that reusing unchanged text saved CPU: 1.5 s against 3.0 s prints 0.50.
  // The goal is only printed and does not affect the exit code.
  const double a = mine.cpu / std::max(1, mine.sent), b = peer.cpu / std::max(1, peer.sent);
  std::printf("CPU per job: %.2f s against %.2f s, ratio %.2f (goal: at most 3 CPU s per job)\n", a, b, b > 0 ? a / b : 0);
  return 0;
}
