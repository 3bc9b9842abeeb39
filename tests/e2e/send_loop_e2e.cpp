// The send loop end to end: the real program drives a real Chromium under
// Xvfb showing our own recruiting site, reads it by screen capture and OCR,
// asks a fake AI provider, and greets through the site's chat with real
// pointer and key events. Beside the site's window, on the same 1280x800
// screen, a second Chromium shows Tarvelo's own page, which a person uses as
// they would: found by looking (OCR), clicked with the pointer. One desktop,
// the two windows and one program serve every case below, in order; each
// case shows the site with jobs of its own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/jd_reader.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_site.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int W = 1280, H = 800;
// The site's window on the left; Tarvelo's page beside it, over the site's
// right edge a little, as windows stand on a small screen.
constexpr int SITE_W = 820, PAGE_W = 500, PAGE_X = W - PAGE_W;

// The opener the fake AI writes for each job code; a job code the AI skips.
const std::map<std::string, std::string> OPENERS = {
    {"A1", "您好，我有五年后端开发经验，熟悉高并发系统"},
    {"A2", "您好，我做过三年前端开发，熟悉 React 框架"},
    {"A3", "您好，我在推荐算法方向工作了四年"},
    {"K1", "您好，我对贵司的数据平台岗位很感兴趣"},
    {"K2", "您好，我有丰富的测试开发经验"},
    {"K3", "您好，我做过三年运维平台开发"},
    {"D1", "您好，这是仅生成模式的开场白"},
    {"D2", "您好，这是第二条仅生成的开场白"},
    {"C1", "您好，我想了解这个运维岗位"},
    {"X1", "您好，我熟悉数据库内核开发"},
    {"F1", "您好，我想应聘这个安卓开发岗位"},
    {"T1", "您好，我在星河做过支付系统"},
    {"T2", "您好，我熟悉云帆的数据中台"},
    {"T3", "您好，我做过四年推荐排序"},
};
const std::string SKIPPED_CODE = "A4";
const std::string SKIP_REASON = "核心技能不匹配：需要 Golang";

test::SiteJob job(const std::string& code, const std::string& title, const std::string& salary) {
  test::SiteJob j;
  j.id = code;
  j.title = title;
  j.salary = salary;
  j.company = "星河科技";
  j.lines = {"岗位职责：负责" + title + "相关的设计与开发", "参与技术方案评审",
             "任职要求：本科及以上学历，三年以上经验", "职位编号：" + code, "工作地点：北京市海淀区"};
  return j;
}

std::string code_in(const std::string& text) {
  for (const auto& [code, opener] : OPENERS)
    if (text.find("职位编号：" + code) != std::string::npos || text.find("\"" + code + "\"") != std::string::npos)
      return code;
  if (text.find("职位编号：" + SKIPPED_CODE) != std::string::npos || text.find("\"" + SKIPPED_CODE + "\"") != std::string::npos)
    return SKIPPED_CODE;
  return "";
}

// The AI provider: each step answers from the job code it finds in its
// message.
test::Reply provider_answer(const test::RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages")) return test::Reply::json("{}", 400);
  const std::string system = body["messages"][0]["content"].get<std::string>();
  const std::string user = body["messages"][1]["content"].is_string() ? body["messages"][1]["content"].get<std::string>()
                                                                        : body["messages"][1]["content"].dump();
  const std::string code = code_in(user);
  json out;
  if (system.find("快速初筛") != std::string::npos) out = {{"level", "HIGH"}, {"reason", "技能匹配"}};
  else if (system.find("拆解职位描述") != std::string::npos) out = {{"job_code", code}, {"skills", json::array({"后端"})}};
  else if (system.find("语义桥接") != std::string::npos) {
    if (code == SKIPPED_CODE) out = {{"job_code", code}, {"match_score", 30}, {"skip", true}, {"skip_reason", SKIP_REASON}};
    else out = {{"job_code", code}, {"match_score", 86}, {"skip", false}};
  } else if (system.find("开场白的写手") != std::string::npos) {
    auto it = OPENERS.find(code);
    out = {{"opener", it == OPENERS.end() ? std::string() : it->second}};
  } else if (system.find("开场白质检") != std::string::npos) out = {{"passed", true}, {"score", 90}};
  else out = {{"error", "unexpected step"}};
  return test::Reply::json(test::chat_reply(json_text::dumps(out)));
}

struct World {
  std::unique_ptr<test::DesktopSession> desktop;
  std::unique_ptr<test::FakeRecruitingSite> site;
  std::unique_ptr<test::Chromium> browser;
  std::unique_ptr<test::FakeServer> provider;
  std::unique_ptr<test::TempDir> app;
  std::unique_ptr<test::Program> program;
  std::unique_ptr<test::Chromium> page;  // Tarvelo's own page
  std::string skip;  // why the cases cannot run here
  Clock::time_point started;
};
World* g_world = nullptr;

class SendLoopE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    World& w = *g_world;
    w.started = Clock::now();
    if (auto why = test::desktop_unavailable()) {
      w.skip = *why;
      return;
    }
    fs::path models = fs::path(test::source_dir()) / "models";
    if (!fs::exists(models / "onnxruntime" / "linux-x64" / "libonnxruntime.so")) {
      w.skip = "OCR runtime and models missing: run scripts/fetch-models";
      return;
    }
    test::DesktopSession::Options dopts;
    dopts.width = W;
    dopts.height = H;
    w.desktop = std::make_unique<test::DesktopSession>(dopts);
    w.site = std::make_unique<test::FakeRecruitingSite>();
    test::Chromium::Options copts;
    copts.width = SITE_W;
    copts.height = H;
    w.browser = std::make_unique<test::Chromium>(*w.desktop, w.site->url(), copts);
    w.provider = std::make_unique<test::FakeServer>();
    w.provider->set_handler(provider_answer);

    w.app = std::make_unique<test::TempDir>("tarvelo-sendloop-");
    files::make_dirs(w.app->path() / "core" / "sites");
    fs::copy_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json",
                  w.app->path() / "core" / "sites" / "fakesite.json");
    files::make_dirs(w.app->path() / "tray");
    fs::copy_file(fs::path(test::source_dir()) / "tray" / "tarvelo.html", w.app->path() / "tray" / "tarvelo.html");
    json cfg = test::provider_config("deepseek", "test-key", "fake-model", w.provider->base_url());
    cfg["platform"] = "fakesite";
    test::write_config(w.app->str(), cfg);

    test::ProgramOptions po;
    po.app_dir = w.app->str();
    po.env = w.desktop->env();
    po.env["TARVELO_MODELS_DIR"] = models.string();
    po.env["TARVELO_API"] = "http://127.0.0.1:" + std::to_string(test::refused_port());
    // Inside the first sending window whatever the hour; human pacing shortened.
    po.env["TARVELO_TEST_NOW"] = "2026-12-21 09:40:00";
    po.env["TARVELO_TEST_PACE"] = "0.02";
    w.program = std::make_unique<test::Program>(po);
    if (!w.browser->wait_window(90)) w.skip = "Chromium did not show a window";
    // This process reads Tarvelo's page as a person would: with the same OCR.
    platform::set_env("TARVELO_MODELS_DIR", models.string());
    if (w.skip.empty() && w.program->wait_ready(60)) {
      w.page = std::make_unique<test::Chromium>(
          *w.desktop, w.program->page_link("#autosend"),
          test::Chromium::Options{PAGE_X, 0, PAGE_W, H, {}});
      if (test::wait_window_named(*w.desktop, "Tarvelo", 90).empty()) {
        std::string titles;
        test::run_in_session(*w.desktop, {"import", "-window", "root", "/tmp/loop24-nopage.png"}, nullptr, 30);
        for (const auto& id : test::windows_named(*w.desktop, ".")) {
          std::string t;
          test::run_in_session(*w.desktop, {"xdotool", "getwindowname", id}, &t, 5);
          titles += t + "|";
        }
        w.skip = "Tarvelo's page never showed; the windows: " + titles;
      }
    }
  }
  static void TearDownTestSuite() {
    if (g_world) {
      // The loop's own account of the run, for reading a failure in CI.
      if (g_world->program) {
        const std::string out = g_world->program->output();
        std::size_t start = 0;
        while (start < out.size()) {
          std::size_t nl = out.find('\n', start);
          std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
          if (line.rfind("[SendLoop]", 0) == 0) std::printf("%s\n", line.c_str());
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
      }
      std::printf("[send-loop e2e] all cases took %.1f s\n",
                  std::chrono::duration<double>(Clock::now() - g_world->started).count());
      delete g_world;
      g_world = nullptr;
    }
  }

  void SetUp() override {
    if (!g_world->skip.empty()) GTEST_SKIP() << g_world->skip;
    ASSERT_TRUE(g_world->program->wait_ready(60)) << g_world->program->output();
    if (!resume_saved_) {
      json r = post("/api/bridge/save-setting", {{"key", "resume_text"}, {"value", "张三，五年后端开发经验，熟悉分布式系统"}});
      ASSERT_EQ(r, json({{"ok", true}}));
      resume_saved_ = true;
    }
    // The pointer away from every corner, as a user would leave it, and the
    // site's window the one in front (the one a run starts in).
    test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", "550", "400"});
    ASSERT_TRUE(test::activate(*g_world->desktop, "职聘网")) << test::active_title(*g_world->desktop);
    case_started_ = Clock::now();
  }
  void TearDown() override {
    // A case that failed half-way leaves no run behind for the next one.
    if (g_world->skip.empty() && status()["active"] == true) {
      post("/api/bridge/send-loop/stop", json::object());
      wait_end(120);
    }
    if (g_world->skip.empty())
      std::printf("[send-loop e2e] %s: %.1f s\n", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                  std::chrono::duration<double>(Clock::now() - case_started_).count());
  }

  test::FakeRecruitingSite& site() { return *g_world->site; }

  json get(const std::string& path) {
    httplib::Client cli("127.0.0.1", g_world->program->port());
    cli.set_default_headers({{test::TOKEN_HEADER, g_world->program->token()}});
    cli.set_read_timeout(30, 0);
    auto res = cli.Get(path);
    if (!res) return json();
    return json::parse(res->body, nullptr, false);
  }
  json post(const std::string& path, const json& body) {
    httplib::Client cli("127.0.0.1", g_world->program->port());
    cli.set_default_headers({{test::TOKEN_HEADER, g_world->program->token()}});
    cli.set_read_timeout(60, 0);
    auto res = cli.Post(path, body.dump(), "application/json");
    if (!res) return json();
    return json::parse(res->body, nullptr, false);
  }
  json status() { return get("/api/bridge/send-loop"); }
  // Polls the loop's status until `pred` holds; the last status.
  json wait_status(const std::function<bool(const json&)>& pred, double seconds = 240) {
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    json s;
    while (Clock::now() < until) {
      s = status();
      if (s.is_object() && pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "timed out; last status: " << s.dump() << "\n" << tail_output();
    return s;
  }
  json wait_end(double seconds = 240) {
    return wait_status([](const json& s) { return s["active"] == false; }, seconds);
  }
  std::string tail_output() {
    std::string out = g_world->program->output();
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }
  void show(const std::vector<test::SiteJob>& jobs, const test::SiteVariant& v = {}) {
    ASSERT_TRUE(site().show(jobs, v)) << "the site's page did not draw the jobs";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // A job of the history (as the bridge lists it) whose title holds `title`.
  json entry_for(const std::string& title) {
    json h = get("/api/bridge/history?limit=200");
    if (h.is_object() && h["items"].is_array())
      for (const auto& e : h["items"])
        if (e["title"].get<std::string>().find(title) != std::string::npos) return e;
    return json::object({{"send_state", "(none)"}, {"reason", ""}, {"url", ""}, {"opener", ""}});
  }
  std::vector<std::string> sent_for(const std::string& code) {
    std::vector<std::string> out;
    for (const auto& m : site().sent())
      if (m.job == code) out.push_back(m.text);
    return out;
  }
  bool chat_touched(const std::string& code) {
    for (const auto& e : site().events())
      if (e.find(" " + code) != std::string::npos) return true;
    return false;
  }
  std::int64_t today_count() { return status()["today"]["count"].get<std::int64_t>(); }

  // ---- Tarvelo's page, as a person uses it.
  void click_screen(int x, int y) {
    test::run_in_session(*g_world->desktop,
                         {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }
  // The text boxes of Tarvelo's window, in screen pixels.
  std::vector<ocr::OcrItem> read_page() {
    const std::string id = test::wait_window_named(*g_world->desktop, "Tarvelo", 10);
    auto r = test::window_rect(*g_world->desktop, id);
    if (!r) return {};
    const int x0 = std::max(0, r->x), y0 = std::max(0, r->y);
    platform::Image img = platform::capture_region(x0, y0, std::min(W, r->x + r->width) - x0,
                                                   std::min(H, r->y + r->height) - y0);
    auto items = jd_reader::_ocr(img);
    for (auto& b : items) b.x += x0, b.y += y0;
    return items;
  }
  // The box of `word` on Tarvelo's page: one that is the word, else a box of
  // buttons read as one ("发送 跳过") that holds it (the part of the box where
  // it stands); scrolls the page down to find it.
  std::optional<ocr::OcrItem> find_on_page(const std::string& word) {
    static const std::vector<std::string> buttons = {"开始", "暂停", "继续", "停止", "发送", "跳过"};
    auto only_buttons = [&](std::string rest) {
      for (const auto& b : buttons)
        for (auto at = rest.find(b); at != std::string::npos; at = rest.find(b)) rest.erase(at, b.size());
      return comparable_empty(rest);
    };
    for (int round = 0; round < 6; ++round) {
      std::optional<ocr::OcrItem> holder;
      for (const auto& b : read_page()) {
        const std::string t = jd_reader::strip(b.text);
        if (t == word) return b;
        const auto at = t.find(word);
        if (at != std::string::npos && !holder && only_buttons(t)) {
          // Where the word stands in the box, by its characters.
          const double n = static_cast<double>(utf8::code_points(t).size());
          const double before = static_cast<double>(utf8::code_points(t.substr(0, at)).size());
          const double len = static_cast<double>(utf8::code_points(word).size());
          ocr::OcrItem part = b;
          part.x = b.x + static_cast<int>(b.w * before / n);
          part.w = std::max(1, static_cast<int>(b.w * len / n));
          part.text = word;
          holder = part;
        }
      }
      if (holder) return holder;
      test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", std::to_string(PAGE_X + PAGE_W / 2), "500",
                                               "click", "--repeat", "3", "5"});
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    return std::nullopt;
  }
  static bool comparable_empty(const std::string& s) {
    for (unsigned char c : s)
      if (c != ' ' && c != '\t') return false;
    return true;
  }
  // Brings Tarvelo's page up first, as a click on its window (its task bar
  // entry) would: the site's window may stand over its edge.
  bool click_on_page(const std::string& word) {
    test::activate(*g_world->desktop, "Tarvelo");
    auto b = find_on_page(word);
    if (!b) return false;
    click_screen(b->x + b->w / 2, b->y + b->h / 2);
    return true;
  }

  static inline bool resume_saved_ = false;
  Clock::time_point case_started_;
};

TEST_F(SendLoopE2E, AutoGreetsThreeOfFourExactlyOnceAndASecondRunSendsNothing) {
  show({job("A1", "后端开发工程师", "25-40K"), job("A2", "前端开发工程师", "20-35K"),
        job("A3", "推荐算法工程师", "30-50K"), job(SKIPPED_CODE, "区块链开发工程师", "28-45K")});
  const std::int64_t before = today_count();
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"max_jobs", 10}, {"min_score", 60}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["need_ack"], true) << r.dump();
  r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}, {"max_jobs", 10}, {"min_score", 60}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();

  for (const char* code : {"A1", "A2", "A3"})
    EXPECT_EQ(sent_for(code), std::vector<std::string>{OPENERS.at(code)}) << code << "\n" << tail_output();
  EXPECT_TRUE(sent_for(SKIPPED_CODE).empty());
  EXPECT_FALSE(chat_touched(SKIPPED_CODE));
  EXPECT_EQ(today_count(), before + 3);
  EXPECT_EQ(s["counts"]["sent"], 3) << s.dump();

  // The history holds all four: three sent with their addresses, one skipped with its reason.
  for (const char* title : {"后端开发工程师", "前端开发工程师", "推荐算法工程师"}) {
    json e = entry_for(title);
    EXPECT_EQ(e["send_state"], "sent") << title << ": " << e.dump();
    EXPECT_NE(e["url"].get<std::string>().find("/job/A"), std::string::npos) << e.dump();
  }
  json skipped = entry_for("区块链开发工程师");
  EXPECT_EQ(skipped["send_state"], "skipped") << skipped.dump();
  EXPECT_EQ(skipped["reason"], SKIP_REASON) << skipped.dump();

  // A second run knows every job: it opens none and sends nothing.
  const auto events = site().events().size();
  r = post("/api/bridge/send-loop/start", {{"mode", "auto"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump();
  EXPECT_EQ(s["counts"]["opened"], 0) << s.dump();
  EXPECT_EQ(site().sent().size(), 3u);
  EXPECT_EQ(site().events().size(), events);
  EXPECT_EQ(today_count(), before + 3);
}

// A person's whole flow in 逐条确认, on one screen: 开始 on Tarvelo's page,
// a click on the site's window during the countdown; then each opener
// approved on Tarvelo's page (the first one edited in its box), which takes
// the focus, and the loop brings the site's window back itself; the third
// skipped. The site receives exactly the texts approved.
TEST_F(SendLoopE2E, APersonApprovesTwoOpenersOneEditedAndSkipsOneFromTarvelosPage) {
  const std::string edited = "您好，我改过的开场白：五年数据平台经验";
  show({job("K1", "数据平台工程师", "30-45K"), job("K2", "测试开发工程师", "18-30K"),
        job("K3", "运维平台工程师", "20-32K")});
  const std::int64_t before = today_count();
  const std::size_t sent_before = site().sent().size();
  auto& d = *g_world->desktop;
  const fs::path shots = fs::path(TARVELO_BINARY_DIR) / "e2e-screenshots";
  fs::create_directories(shots);
  auto shot = [&](const std::string& name) {
    test::run_in_session(d, {"import", "-window", "root", (shots / (name + ".png")).string()}, nullptr, 30);
  };

  // 开始 on Tarvelo's page, in 逐条确认 (the default).
  ASSERT_TRUE(test::activate(d, "Tarvelo")) << test::active_title(d);
  if (!click_on_page("开始")) {
    shot("send-loop-no-start");
    FAIL() << "no 开始 on Tarvelo's page";
  }
  // The countdown asks for the site's window: the person clicks it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  shot("send-loop-countdown");
  EXPECT_EQ(status()["active"], false) << "started before the countdown ended";
  click_screen(SITE_W / 2 + 150, H - 120);

  auto pending_is = [](const std::string& opener) {
    return [opener](const json& st) {
      return st["state"] == "awaiting_approval" && st["pending"].is_object() && st["pending"]["opener"] == opener;
    };
  };
  json s = wait_status(pending_is(OPENERS.at("K1")));
  EXPECT_EQ(s["window"].get<std::string>().find("Tarvelo"), std::string::npos) << s.dump();
  EXPECT_NE(s["window"].get<std::string>().find("职聘网"), std::string::npos) << s.dump();
  // Waiting: nothing typed, the chat not even opened; the page's title says so.
  EXPECT_FALSE(test::wait_window_named(d, "待确认 · Tarvelo", 15).empty()) << "no 待确认 in the page's title";
  EXPECT_FALSE(chat_touched("K1"));

  // The first opener, edited in its box, then 发送.
  std::optional<ocr::OcrItem> label;
  test::activate(d, "Tarvelo");
  for (int i = 0; i < 10 && !label; ++i) {
    for (const auto& b : read_page())
      if (b.text.find("可以改了再发") != std::string::npos) label = b;
    if (!label) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(label) << "the approval card is not on the page";
  click_screen(label->x + 40, label->y + label->h + 40);
  test::run_in_session(d, {"xdotool", "key", "ctrl+a"});
  platform::clipboard_set(edited);
  test::run_in_session(d, {"xdotool", "key", "ctrl+v"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shot("send-loop-approval-edited");
  ASSERT_TRUE(click_on_page("发送"));
  s = wait_status(pending_is(OPENERS.at("K2")));
  EXPECT_EQ(sent_for("K1"), std::vector<std::string>{edited}) << tail_output();

  // The second as the AI wrote it.
  ASSERT_TRUE(click_on_page("发送"));
  s = wait_status(pending_is(OPENERS.at("K3")));
  EXPECT_EQ(sent_for("K2"), std::vector<std::string>{OPENERS.at("K2")}) << tail_output();

  // The third skipped.
  ASSERT_TRUE(click_on_page("跳过"));
  s = wait_end();
  shot("send-loop-finished");
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();
  EXPECT_EQ(s["counts"]["sent"], 2) << s.dump();
  EXPECT_TRUE(sent_for("K3").empty());
  EXPECT_FALSE(chat_touched("K3"));
  EXPECT_EQ(site().sent().size(), sent_before + 2);
  EXPECT_EQ(today_count(), before + 2);
  // The history has what was sent, and that the first was edited.
  json k1 = entry_for("数据平台工程师");
  EXPECT_EQ(k1["send_state"], "sent") << k1.dump();
  EXPECT_EQ(k1["opener"], edited) << k1.dump();
  EXPECT_EQ(entry_for("测试开发工程师")["opener"], OPENERS.at("K2"));
  EXPECT_EQ(entry_for("运维平台工程师")["reason"], "已手动跳过");
  std::string key;
  for (unsigned char c : k1["key"].get<std::string>()) {
    static const char* hex = "0123456789ABCDEF";
    if (std::isalnum(c)) key += static_cast<char>(c);
    else key += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  json detail = get("/api/bridge/history/" + key);
  EXPECT_NE(detail.dump().find("开场白由你修改后发送"), std::string::npos) << detail.dump();
  // The page tells the end: the person scrolls it from its top to the line.
  test::activate(d, "Tarvelo");
  auto wheel = [&](const char* button, const char* notches) {
    test::run_in_session(d, {"xdotool", "mousemove", std::to_string(PAGE_X + PAGE_W / 2), "500", "click", "--repeat",
                             notches, button});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  wheel("4", "15");
  bool told = false;
  for (int i = 0; i < 6 && !told; ++i) {
    for (const auto& b : read_page()) told = told || b.text.find("已结束") != std::string::npos;
    if (!told) wheel("5", "2");
  }
  shot("send-loop-end-page");
  EXPECT_TRUE(told) << "the page does not say that the run ended";
}

TEST_F(SendLoopE2E, DryModeNeverTouchesTheChatInput) {
  show({job("D1", "嵌入式开发工程师", "20-30K"), job("D2", "游戏客户端工程师", "25-40K")});
  const std::int64_t before = today_count();
  json r = post("/api/bridge/send-loop/start", {{"mode", "dry"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump();
  EXPECT_EQ(s["counts"]["drafted"], 2) << s.dump();
  EXPECT_FALSE(chat_touched("D1"));
  EXPECT_FALSE(chat_touched("D2"));
  EXPECT_TRUE(sent_for("D1").empty() && sent_for("D2").empty());
  EXPECT_EQ(entry_for("嵌入式开发工程师")["send_state"], "drafted");
  EXPECT_EQ(entry_for("嵌入式开发工程师")["opener"], OPENERS.at("D1"));
  EXPECT_EQ(today_count(), before);
}

TEST_F(SendLoopE2E, TheSliderCheckPausesTheLoopWithItsReasonAndNothingMoreIsSent) {
  test::SiteVariant v;
  v.captcha_on_chat = true;
  show({job("C1", "运维开发工程师", "20-30K")}, v);
  const auto sent_before = site().sent().size();
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_status([](const json& st) { return st["state"] == "paused"; });
  EXPECT_NE(s["reason"].get<std::string>().find("安全验证"), std::string::npos) << s.dump();
  // It holds: no typing, no send, no further clicks in the chat.
  const auto events = site().events().size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(status()["state"], "paused");
  EXPECT_EQ(site().events().size(), events);
  EXPECT_EQ(site().sent().size(), sent_before);
  EXPECT_NE(tail_output().find("[SendLoop] 已暂停：网站出现了安全验证"), std::string::npos) << tail_output();
  EXPECT_EQ(post("/api/bridge/send-loop/stop", json::object()), json({{"ok", true}}));
  s = wait_end(60);
  EXPECT_EQ(s["state"], "stopped");
}

TEST_F(SendLoopE2E, AnInputThatDropsACharacterFailsThatJobWithoutSending) {
  test::SiteVariant v;
  v.drop_char = 3;
  show({job("X1", "数据库内核工程师", "40-60K")}, v);
  const std::int64_t before = today_count();
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump();
  json e = entry_for("数据库内核工程师");
  EXPECT_EQ(e["send_state"], "failed") << e.dump();
  EXPECT_NE(e["reason"].get<std::string>().find("不一致"), std::string::npos) << e.dump();
  EXPECT_TRUE(sent_for("X1").empty());
  EXPECT_TRUE(chat_touched("X1"));  // it typed, checked, and did not send
  EXPECT_EQ(today_count(), before);
}

// The title on a line of its own above the salary; two jobs of the same
// title and salary at different companies: three jobs, each named by its
// title and company and greeted once with its own opener.
TEST_F(SendLoopE2E, ACardIsItsBlockWhereverItsTitleStands) {
  test::SiteVariant v;
  v.layout = "title_above";
  auto t1 = job("T1", "支付后端工程师", "30-45K"), t2 = job("T2", "支付后端工程师", "30-45K"),
       t3 = job("T3", "推荐排序工程师", "40-60K");
  t2.company = "云帆数据";
  show({t1, t2, t3}, v);
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();
  for (const char* code : {"T1", "T2", "T3"})
    EXPECT_EQ(sent_for(code), std::vector<std::string>{OPENERS.at(code)}) << code << "\n" << tail_output();
  // The history names each job by its title and company, never by its salary.
  json h = get("/api/bridge/history?limit=200");
  std::set<std::string> named;
  for (const auto& e : h["items"])
    if (e["send_state"] == "sent" && e["url"].get<std::string>().find("/job/T") != std::string::npos)
      named.insert(e["title"].get<std::string>() + " / " + e["company"].get<std::string>().substr(0, 12));
  EXPECT_EQ(named, (std::set<std::string>{"支付后端工程师 / 星河科技", "支付后端工程师 / 云帆数据",
                                          "推荐排序工程师 / 星河科技"}))
      << h.dump();
}

// 检查网站 on the live page: every anchor found, with the chat opened when
// allowed, and nothing typed or sent. A user's own profile of the site (in
// the data folder) is the one used: with a word the page does not show, the
// check says what is missing and a run holds before its first job.
TEST_F(SendLoopE2E, TheSiteCheckFindsEachAnchorAndARunWaitsForAllOfThem) {
  show({job("Q1", "数据仓库工程师", "25-35K")});
  json r = post("/api/bridge/send-loop/check", {{"allow_chat", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json rep = r["report"];
  EXPECT_EQ(rep["ok"], true) << rep.dump() << "\n" << tail_output();
  std::vector<std::string> found;
  for (const auto& a : rep["anchors"])
    if (a["found"] == true) found.push_back(a["name"].get<std::string>());
  EXPECT_EQ(found, (std::vector<std::string>{"职位列表里的卡片", "卡片上的职位名称", "卡片上的公司", "卡片上的薪资",
                                             "职位详情里的职位名称", "沟通按钮（或“已沟通”的字样）", "聊天输入框", "发送按钮"}))
      << rep.dump();
  const std::string picture = rep["picture"].get<std::string>();
  ASSERT_EQ(picture.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_GT(picture.size(), 10000u);
  EXPECT_TRUE(sent_for("Q1").empty());
  for (const auto& e : site().events()) EXPECT_NE(e, "typed Q1");
  EXPECT_TRUE(chat_touched("Q1"));  // the chat was opened, as allowed

  // The user's own profile of the site, with a chat button the page does not show.
  json mine = json::parse(files::read_file(fs::path(test::source_dir()) / "tests" / "data" / "sites" / "fakesite.json"));
  mine["chat_button"] = json::array({"打个招呼"});
  files::make_dirs(g_world->app->path() / "sites");
  files::write_file_atomic(g_world->app->path() / "sites" / "fakesite.json", mine.dump());
  struct Remove {
    ~Remove() { fs::remove(g_world->app->path() / "sites" / "fakesite.json"); }
  } remove;
  show({job("Q2", "数据治理工程师", "25-35K")});
  r = post("/api/bridge/send-loop/check", {{"allow_chat", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["report"]["ok"], false) << r.dump();
  std::vector<std::string> missing;
  for (const auto& a : r["report"]["anchors"])
    if (a["found"] == false) missing.push_back(a["name"].get<std::string>());
  EXPECT_EQ(missing, std::vector<std::string>{"沟通按钮（或“已沟通”的字样）"}) << r.dump();
  EXPECT_EQ(status()["profile"]["user_file"], true);
  r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_status([](const json& st) { return st["state"] == "paused"; });
  EXPECT_NE(s["reason"].get<std::string>().find("检查网站没有通过"), std::string::npos) << s.dump();
  EXPECT_EQ(post("/api/bridge/send-loop/stop", json::object()), json({{"ok", true}}));
  wait_end(60);
  EXPECT_TRUE(sent_for("Q2").empty());
  EXPECT_FALSE(chat_touched("Q2"));
}

TEST_F(SendLoopE2E, TheCornerFailSafeStopsTheLoop) {
  show({job("F1", "安卓开发工程师", "22-35K")});
  json r = post("/api/bridge/send-loop/start", {{"mode", "confirm"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  wait_status([](const json& st) { return st["state"] == "awaiting_approval"; });
  // The user throws the pointer into a corner, then the opener is approved.
  test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", "0", "0"});
  EXPECT_EQ(post("/api/bridge/send-loop/approve", json::object()), json({{"ok", true}}));
  json s = wait_end(60);
  EXPECT_EQ(s["state"], "stopped") << s.dump();
  EXPECT_NE(s["reason"].get<std::string>().find("屏幕角落"), std::string::npos) << s.dump();
  EXPECT_TRUE(sent_for("F1").empty());
  EXPECT_FALSE(chat_touched("F1"));
  EXPECT_EQ(entry_for("安卓开发工程师")["send_state"], "approved");
}

}  // namespace
}  // namespace tarvelo
