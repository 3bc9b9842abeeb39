// Cost of the reply desk on the tests' own recruiting site in a real Chromium
// under Xvfb, with the real OCR, on two cores:
//
//  - a round with nothing new (the message list already open, every
//    conversation read): CPU seconds of this process and wall time per
//    round, how many looks were recognised, and how many input events
//    reached the X server during the round (counted by the server's RECORD
//    extension, so nothing of ours does the counting);
//  - the peer, in the same run on the same screen and cores: one plain
//    capture of the screen and one recognition of it; the ratio of the
//    round's CPU to the peer's is printed;
//  - the CPU the program uses between rounds: the real program with the desk
//    switched on, its CPU (utime + stime from /proc) over an idle wait after
//    its first round.
//
//   bench_reply_desk [--rounds N] [--idle SECONDS] [--cores LIST]
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/peers.h"
#include "core/click_reliability.h"
#include "core/history.h"
#include "core/jd_reader.h"
#include "core/reply_desk.h"
#include "core/site_profile.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_site.h"
#include "tests/support/fake_server.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

// Last: Xlib's macros (None, Status, Success) would change the headers above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

namespace {

namespace fs = std::filesystem;
using namespace tarvelo;
using bench::Clock;

constexpr int W = 1280, H = 800;
constexpr double PACE = 0.05;

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }
double wall_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Input events that reach the X server from any client (pointer motion,
// buttons, keys), counted by the server's RECORD extension.
class InputCounter {
 public:
  InputCounter() {
    ctrl_ = XOpenDisplay(nullptr);
    data_ = XOpenDisplay(nullptr);
    int major = 0, minor = 0;
    if (!ctrl_ || !data_ || !XRecordQueryVersion(ctrl_, &major, &minor))
      bench::fail("the X server has no RECORD extension: inputs cannot be counted");
    XRecordClientSpec clients = XRecordAllClients;
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    ctx_ = XRecordCreateContext(ctrl_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(ctrl_, False);
    thread_ = std::thread([this] { XRecordEnableContext(data_, ctx_, &InputCounter::seen, reinterpret_cast<XPointer>(this)); });
  }
  ~InputCounter() {
    XRecordDisableContext(ctrl_, ctx_);
    XSync(ctrl_, False);
    thread_.join();
    XRecordFreeContext(ctrl_, ctx_);
    XCloseDisplay(data_);
    XCloseDisplay(ctrl_);
  }
  // Events so far; waits a moment for the server to report what it has.
  long count() {
    XSync(ctrl_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return n_.load();
  }

 private:
  static void seen(XPointer self, XRecordInterceptData* d) {
    if (d->category == XRecordFromServer && d->data_len > 0) {
      const int type = d->data[0] & 0x7f;
      if (type >= KeyPress && type <= MotionNotify) ++reinterpret_cast<InputCounter*>(self)->n_;
    }
    XRecordFreeData(d);
  }
  Display* ctrl_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext ctx_ = 0;
  std::thread thread_;
  std::atomic<long> n_{0};
};

// Eight conversations, every one read.
std::vector<test::SiteConversation> all_read() {
  const char* names[][4] = {{"王女士", "澄湖证券科技", "后端开发工程师", "我们下周再联系"},
                            {"李先生", "星河科技", "数据平台工程师", "好的，收到"},
                            {"陈经理", "云帆数据", "测试开发工程师", "感谢关注"},
                            {"赵女士", "远山网络", "前端开发工程师", "你好，还在看机会吗"},
                            {"周先生", "青石网络", "运维开发工程师", "方便的话发下作品"},
                            {"吴女士", "北辰智能", "算法工程师", "已收到简历"},
                            {"郑经理", "东岳软件", "安卓开发工程师", "我们再看看"},
                            {"孙先生", "南风科技", "数据库工程师", "谢谢"}};
  std::vector<test::SiteConversation> out;
  int i = 0;
  for (const auto& n : names) {
    test::SiteConversation c;
    c.id = "R" + std::to_string(++i);
    c.recruiter = n[0];
    c.company = n[1];
    c.title = n[2];
    c.bubbles = {{'u', "您好，我对这个职位很感兴趣"}, {'r', n[3]}};
    c.time = "0" + std::to_string(9 - i % 3) + ":" + std::to_string(10 + i * 5);
    out.push_back(c);
  }
  return out;
}

struct Figures {
  double cpu = 0, wall = 0;
  long inputs = 0;
  int recognised = 0;
  std::string outcome;
};

// The program's CPU seconds so far (its utime and stime).
double program_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The real program with the desk switched on over the site in front: its
// CPU over `idle` seconds after its first round; a negative figure (and why)
// when it cannot be measured.
std::pair<double, std::string> idle_between_rounds(const test::DesktopSession& desktop, const fs::path& models,
                                                   double idle) {
  test::TempDir app("tarvelo-bench-replydesk-app-");
  files::make_dirs(app.path() / "core" / "sites");
  fs::copy_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json",
                app.path() / "core" / "sites" / "fakesite.json");
  json cfg = test::provider_config("deepseek", "test-key", "fake-model", "http://127.0.0.1:" + std::to_string(test::refused_port()));
  cfg["platform"] = "fakesite";
  test::write_config(app.str(), cfg);
  test::ProgramOptions po;
  po.app_dir = app.str();
  po.env = desktop.env();
  po.env["TARVELO_MODELS_DIR"] = models.string();
  po.env["TARVELO_API"] = "http://127.0.0.1:" + std::to_string(test::refused_port());
  po.env["TARVELO_TEST_PACE"] = "0.05";
  test::Program program(po);
  if (!program.wait_ready(60)) return {-1, "the program did not start"};
  httplib::Client cli("127.0.0.1", program.port());
  cli.set_default_headers({{test::TOKEN_HEADER, program.token()}});
  cli.set_read_timeout(60, 0);
  test::activate(desktop, "职聘网");
  auto res = cli.Post("/api/bridge/reply-desk", R"({"action": "on"})", "application/json");
  if (!res || res->status == 404) return {-1, "the program has no reply desk route"};
  const json on = json::parse(res->body, nullptr, false);
  if (!on.is_object() || on.value("ok", false) != true) return {-1, "switching the desk on failed: " + res->body};
  // Its first round is due at once: wait until it is over.
  const auto until = Clock::now() + std::chrono::seconds(180);
  json s;
  while (Clock::now() < until) {
    auto r = cli.Get("/api/bridge/reply-desk");
    s = r ? json::parse(r->body, nullptr, false) : json();
    if (s.is_object() && s["last_round"].is_object() && s.value("running", true) == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!s.is_object() || !s["last_round"].is_object()) return {-1, "the first round never ended: " + s.dump()};
  const double c0 = program_cpu(program.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(idle));
  const double c1 = program_cpu(program.pid());
  return {c1 - c0, "after its first round: " + s["last_round"].value("outcome", std::string("?")) + ", next in " +
                       std::to_string(static_cast<int>(s.value("interval_minutes", 0))) + " min"};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  double idle = 20;
  std::string cores;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--idle" && i + 1 < argc) idle = std::max(1.0, std::atof(argv[++i]));
    else if (a == "--cores" && i + 1 < argc) cores = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--idle SECONDS] [--cores LIST]\n", argv[0]);
      return 2;
    }
  }
  if (auto why = test::desktop_unavailable()) {
    std::fprintf(stderr, "no desktop here: %s\n", why->c_str());
    return 77;
  }
  // Two cores, as a user's small machine has to spare.
  std::vector<int> use = cores.empty() ? bench::usable_cores() : bench::parse_cores(cores);
  if (use.size() > 2) use.resize(2);
  bench::pin_to(use);

  const fs::path models = fs::path(test::source_dir()) / "models";
  test::TempDir app("tarvelo-bench-replydesk-");
  platform::set_env("TARVELO_APP_DIR", app.str());
  platform::set_env("TARVELO_MODELS_DIR", models.string());
  clock::ScopedClock paced(nullptr, [](double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s <= 0.3 ? s : s * PACE));
  });
  test::DesktopSession::Options dopts;
  dopts.width = W;
  dopts.height = H;
  test::DesktopSession desktop(dopts);
  test::FakeRecruitingSite site;
  test::Chromium browser(desktop, site.url(), test::Chromium::Options{0, 0, W, H, {}});
  if (!browser.wait_window(90)) bench::fail("Chromium did not show a window");
  test::run_in_session(desktop, {"xdotool", "mousemove", "640", "420"});
  test::activate(desktop, "职聘网");
  site.messages().show(all_read());
  if (!site.show({}, {})) bench::fail("the site did not draw");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const json doc = json::parse(files::read_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json"));
  const site_profile::Profile profile = site_profile::parse(doc, "fakesite", "fakesite.json");
  auto store = std::make_shared<history::Store>(app.path() / "history.db");
  std::mutex mu;
  int recognised = 0;
  reply_desk::Deps d;
  d.ocr = [&](const platform::Image& img) {
    {
      std::lock_guard lk(mu);
      ++recognised;
    }
    return jd_reader::_ocr(img);
  };
  d.classify = [](const std::string&, const json&) { return json{{"error", "nothing should be classified"}}; };
  d.store = store;
  reply_desk::ReplyDesk desk(d);
  click_reliability::_set_click_breaker({});

  // The first round opens the message list (and loads the OCR models).
  reply_desk::Round first = desk.run_round(profile);
  if (first.outcome != "done") bench::fail("the first round did not end well: " + first.to_json().dump());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  InputCounter inputs;
  // The counter sees a pointer move that another client makes, or its zero
  // would mean nothing.
  {
    const long before = inputs.count();
    test::run_in_session(desktop, {"xdotool", "mousemove", "660", "430"});
    test::run_in_session(desktop, {"xdotool", "mousemove", "640", "420"});
    if (inputs.count() == before) bench::fail("the input counter saw no pointer move");
  }
  std::vector<Figures> mine;
  for (int i = 0; i < rounds; ++i) {
    Figures f;
    recognised = 0;
    const long in0 = inputs.count();
    const double w0 = wall_now(), c0 = cpu_now();
    reply_desk::Round r = desk.run_round(profile);
    f.cpu = cpu_now() - c0;
    f.wall = wall_now() - w0;
    f.inputs = inputs.count() - in0;
    f.recognised = recognised;
    f.outcome = r.outcome + (r.opened ? " (opened " + std::to_string(r.opened) + ")" : "");
    mine.push_back(f);
  }
  std::vector<double> peer;
  for (int i = 0; i < rounds; ++i) {
    const double c0 = cpu_now();
    const platform::Image img = platform::capture_screen();
    const auto boxes = jd_reader::_ocr(img);
    peer.push_back(cpu_now() - c0);
    if (boxes.empty()) bench::fail("the peer read nothing on the screen");
  }

  std::vector<double> cpu, wall;
  long most_inputs = 0;
  int most_looks = 0;
  for (const auto& f : mine) {
    cpu.push_back(f.cpu);
    wall.push_back(f.wall);
    most_inputs = std::max(most_inputs, f.inputs);
    most_looks = std::max(most_looks, f.recognised);
    std::printf("  round: %s, %.2f CPU s, %.2f s, looks recognised %d, input events %ld\n", f.outcome.c_str(), f.cpu,
                f.wall, f.recognised, f.inputs);
  }
  const double a = bench::median(cpu), b = bench::median(peer);
  std::printf("cores: %s\n", bench::cores_text(use).c_str());
  std::printf("round with nothing new: median %.2f CPU s, %.2f s; at most %d look(s) recognised, at most %ld input "
              "events (goal: one look, at most 0.5 CPU s, no input)\n",
              a, bench::median(wall), most_looks, most_inputs);
  std::printf("peer (one capture and one recognition of the same screen): median %.2f CPU s; ratio %.2f\n", b,
              b > 0 ? a / b : 0);

  auto [idle_cpu, why] = idle_between_rounds(desktop, models, idle);
  if (idle_cpu < 0)
    std::printf("between rounds: not measured (%s)\n", why.c_str());
  else
    std::printf("between rounds (%s): the program used %.3f CPU s over %.0f s idle (%.2f %% of a core; goal about 0)\n",
                why.c_str(), idle_cpu, idle, 100 * idle_cpu / idle);
  return 0;
}
