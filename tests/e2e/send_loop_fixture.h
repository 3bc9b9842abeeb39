// The send loop end to end, the part every program of it shares: the real
// program drives a real Chromium under Xvfb showing our own recruiting site,
// reads it by screen capture and OCR, asks a fake AI provider, and greets
// through the site's chat with real pointer and key events. One desktop, the
// site's window and one program serve every case of a test program, in
// order; each case shows the site with jobs of its own. Each program says
// how its desktop is laid out (desktop_layout).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/jd_reader.h"
#include "core/ocr_item.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "lib/utf8.h"
#include "platform/platform.h"
#include "tests/support/desktop.h"
#include "tests/support/fake_server.h"
#include "tests/support/fake_site.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The desktop of one test program: the screen's size, the site's window and,
// when the program's cases use it, Tarvelo's own page in a window of its own.
struct DesktopLayout {
  int width = 1280, height = 800;
  test::Chromium::Options site;
  std::optional<test::Chromium::Options> page;
};
// Defined once by each test program.
DesktopLayout desktop_layout();


// The opener the fake AI writes for each job code; a job code the AI skips.
inline const std::map<std::string, std::string> OPENERS = {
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
    {"CO1", "您好，我做过五年数据平台开发"},
    {"CO2", "您好，我在风控策略方向工作了三年"},
    {"Z1", "您好，我熟悉搜索引擎的召回和排序"},
    {"G1", "您好，我有六年支付系统开发经验，主导过日均千万笔交易的清结算平台重构，想和您聊聊"},
    {"N0", "您好，我想了解这个岗位"},
    {"N8", "您好，我有四年音视频开发经验"},
    {"N9", "您好，我做过三年地图导航后端"},
};
inline const std::string SKIPPED_CODE = "A4";
inline const std::string SKIP_REASON = "核心技能不匹配：需要 Golang";

inline test::SiteJob job(const std::string& code, const std::string& title, const std::string& salary) {
  test::SiteJob j;
  j.id = code;
  j.title = title;
  j.salary = salary;
  j.company = "星河科技";
  j.lines = {"岗位职责：负责" + title + "相关的设计与开发", "参与技术方案评审",
             "任职要求：本科及以上学历，三年以上经验", "职位编号：" + code, "工作地点：北京市海淀区"};
  return j;
}

// A job whose description is long enough that the reading scrolls its
// detail down, at another company than the rest.
inline test::SiteJob long_job(const std::string& code, const std::string& title, const std::string& salary,
                              const std::string& company) {
  test::SiteJob j = job(code, title, salary);
  j.company = company;
  j.lines = {"岗位职责：负责" + title + "相关的设计与开发", "参与技术方案评审"};
  for (int i = 1; i <= 24; ++i)
    j.lines.push_back("第" + std::to_string(i) + "项要求：熟悉常见的工程实践，能独立负责模块的设计、开发与上线");
  j.lines.push_back("职位编号：" + code);
  j.lines.push_back("工作地点：上海市浦东新区");
  return j;
}

inline std::string code_in(const std::string& text) {
  for (const auto& [code, opener] : OPENERS)
    if (text.find("职位编号：" + code) != std::string::npos || text.find("\"" + code + "\"") != std::string::npos)
      return code;
  if (text.find("职位编号：" + SKIPPED_CODE) != std::string::npos || text.find("\"" + SKIPPED_CODE + "\"") != std::string::npos)
    return SKIPPED_CODE;
  return "";
}

// The AI provider: each step answers from the job code it finds in its
// message.
inline test::Reply provider_answer(const test::RecordedRequest& r) {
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
  DesktopLayout layout;
  std::string skip;  // why the cases cannot run here
  Clock::time_point started;
};
inline World* g_world = nullptr;

class SendLoopE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World;
    World& w = *g_world;
    w.layout = desktop_layout();
    resume_saved_ = false;  // a new program: its resume is saved again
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
    dopts.width = w.layout.width;
    dopts.height = w.layout.height;
    w.desktop = std::make_unique<test::DesktopSession>(dopts);
    w.site = std::make_unique<test::FakeRecruitingSite>();
    w.browser = std::make_unique<test::Chromium>(*w.desktop, w.site->url(), w.layout.site);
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
    if (w.skip.empty() && w.layout.page && w.program->wait_ready(60)) {
      w.page = std::make_unique<test::Chromium>(*w.desktop, w.program->page_link("#autosend"), *w.layout.page);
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
      if (g_world->program)
        for (const std::string& line : test::lines_starting_with(g_world->program->output(), "[SendLoop]"))
          std::printf("%s\n", line.c_str());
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
  // What the AI was given about the job with this code (every step's
  // message that names it).
  std::vector<std::string> ai_messages_for(const std::string& code) {
    std::vector<std::string> out;
    for (const auto& r : g_world->provider->requests()) {
      json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
          body["messages"].size() < 2)
        continue;
      const json& m = body["messages"][1]["content"];
      const std::string user = m.is_string() ? m.get<std::string>() : m.dump();
      const std::string mark = "职位编号：" + code;
      for (auto at = user.find(mark); at != std::string::npos; at = user.find(mark, at + 1)) {
        const std::size_t end = at + mark.size();
        if (end >= user.size() || !std::isalnum(static_cast<unsigned char>(user[end]))) {
          out.push_back(user);
          break;
        }
      }
    }
    return out;
  }
  // The AI was given the job's own detail and nothing of the other cards of
  // the list (their titles and companies).
  void expect_ai_saw_only(const test::SiteJob& j, const std::vector<test::SiteJob>& shown) {
    const auto msgs = ai_messages_for(j.id);
    EXPECT_FALSE(msgs.empty()) << j.id << ": the AI was never asked";
    for (const auto& m : msgs) {
      EXPECT_NE(m.find("职位编号：" + j.id), std::string::npos) << m;
      for (const auto& o : shown) {
        if (o.id == j.id) continue;
        EXPECT_EQ(m.find(o.title), std::string::npos) << j.id << " was given " << o.id << "'s title: " << m;
        if (o.company != j.company) {
          EXPECT_EQ(m.find(o.company), std::string::npos) << j.id << " was given " << o.id << "'s company: " << m;
        }
      }
    }
  }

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
    const int sw = g_world->layout.width, sh = g_world->layout.height;
    platform::Image img = platform::capture_region(x0, y0, std::min(sw, r->x + r->width) - x0,
                                                   std::min(sh, r->y + r->height) - y0);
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
      const auto& page = *g_world->layout.page;
      test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", std::to_string(page.x + page.width / 2), "500",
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

}  // namespace tarvelo::e2e
