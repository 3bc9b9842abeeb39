// The send loop behind the bridge on the in-memory desktop: what a start
// refuses, the dry_run setting, one user of the desktop at a time, and the
// tray's menu and balloon while a run holds after a risk.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/desktop_owner.h"
#include "lib/files.h"
#include "lib/log.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tray/api.h"
#include "tray/bridge_token.h"
#include "tray/tray_app.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// Runs the bridge, and in the second test the whole tray program, on the fake platform, so no real
// screen or tray is involved. The fixture points the program at a temporary folder with one site
// profile and at a models folder that is never created. The first test walks through a start's
// refusals, each saved setting uncovering the next, and then starts and stops a dry run. The
// second enters through tray_app::main and does its checks inside the tray loop's callback, over
// HTTP and through the tray menu. Both depend on process-wide state: the environment, the fake
// platform and the desktop's owner.
class SendLoopBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    platform::set_env("TARVELO_MODELS_DIR", (dir_.path() / "no-models").string());
    files::make_dirs(dir_.path() / "core" / "sites");
    // Only this profile is copied, so another well-formed site name gets past the name check and
    // fails on its missing file.
    fs::copy_file(fs::path(test::source_dir()) / "core" / "sites" / "boss.json",
                  dir_.path() / "core" / "sites" / "boss.json");
  }
  void TearDown() override {
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
    platform::set_env("TARVELO_MODELS_DIR", std::nullopt);
  }
  test::TempDir dir_;
};

TEST_F(SendLoopBridge, StartRefusesWhatItCannotRunSafely) {
  api::BridgeAPI api;
  auto error_of = [&](const json& body) {
    json r = api.send_loop_start(body);
    EXPECT_EQ(r["ok"], false) << r.dump();
    return r.value("error", std::string());
  };
  EXPECT_NE(error_of(json::object()).find("请先在设置中选择招聘网站"), std::string::npos);
  api.save_setting("platform", "../../etc/x");
  EXPECT_NE(error_of(json::object()).find("无效"), std::string::npos);
  api.save_setting("platform", "lagou");
  EXPECT_NE(error_of(json::object()).find("core/sites/lagou.json"), std::string::npos);
  api.save_setting("platform", "boss");
  EXPECT_NE(error_of(json::object()).find("我的简历"), std::string::npos);
  api.save_setting("resume_text", "张三，五年后端开发经验");
  // No AI service chosen: nothing would be judged, so no job is opened.
  EXPECT_EQ(error_of(json::object()), "还没有选择 AI 服务：请到“设置”选择一个");
  api.save_setting("provider", "custom");
  EXPECT_NE(error_of({{"mode", "fast"}}).find("mode"), std::string::npos);
  EXPECT_NE(error_of({{"max_jobs", "many"}}).find("整数"), std::string::npos);
  EXPECT_NE(error_of({{"max_jobs", 0}}).find("1 到 200"), std::string::npos);
  // Numbers beyond any whole number the loop takes are refused as they are
  // (2^64 - 1 once read as -1; 1e300 and NaN were converted before their
  // range was looked at).
  const std::vector<std::pair<json, const char*>> numbers = {
      {json(18446744073709551615ull), "超出范围"}, {json(9223372036854775807ll), "超出范围"},
      {json(-9223372036854775807ll - 1), "超出范围"}, {json(1e300), "超出范围"}, {json(-1e300), "超出范围"},
      {json(1e19), "超出范围"}, {json(std::nan("")), "超出范围"}, {json(2.5), "整数"}};
  for (const auto& [n, why] : numbers)
    EXPECT_NE(error_of({{"max_jobs", n}}).find(why), std::string::npos) << n.dump();
  EXPECT_NE(error_of({{"max_jobs", 7.0}, {"min_score", 101.0}}).find("0 到 100"), std::string::npos) << "7.0 is 7";
  EXPECT_NE(error_of({{"min_score", 120}}).find("0 到 100"), std::string::npos);
  // Auto mode only once the warning was confirmed; the confirmation is kept.
  json r = api.send_loop_start({{"mode", "auto"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["need_ack"], true);
  EXPECT_FALSE(api.get_config().contains("auto_send_acknowledged"));
  // A reading holds the desktop: the loop waits its turn.
  ASSERT_TRUE(desktop_owner::acquire("reading"));
  EXPECT_NE(error_of({{"mode", "auto"}, {"acknowledge_auto", true}}).find("正在读取职位描述"), std::string::npos);
  EXPECT_EQ(api.get_config()["auto_send_acknowledged"], true);
  desktop_owner::release("reading");

  // Tarvelo's own page has the focus when the countdown ends: refused, the
  // desktop free again, nothing recorded.
  platform::FocusedWindow own = platform::fake::default_focused_window();
  own.title = "自动投递 · Tarvelo - Chromium";
  platform::fake::set_focused_window(own);
  EXPECT_NE(error_of({{"mode", "dry"}}).find("Tarvelo 自己的页面"), std::string::npos);
  EXPECT_FALSE(desktop_owner::holder().has_value());
  EXPECT_EQ(api.history_list({})["total"], 0) << api.history_list({}).dump();
  platform::fake::set_focused_window(platform::fake::default_focused_window());

  // The dry_run setting forces the dry mode.
  api.save_setting("dry_run", true);
  r = api.send_loop_start({{"mode", "auto"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["mode"], "dry");
  EXPECT_NE(r.value("note", std::string()).find("dry_run"), std::string::npos);
  // While it runs, a second start and a reading are refused.
  EXPECT_NE(error_of(json::object()).find("已在运行"), std::string::npos);
  json read = api.read_job();
  EXPECT_EQ(read["ok"], false);
  EXPECT_NE(read["error"].get<std::string>().find("自动投递"), std::string::npos) << read.dump();
  api.send_loop_stop();
  for (int i = 0; i < 200 && api.send_loop_status()["active"] == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json st = api.send_loop_status();
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["mode"], "dry");
  EXPECT_EQ(st["profile"]["ok"], true);
  EXPECT_EQ(st["today"]["limit"], 85);
  EXPECT_FALSE(desktop_owner::holder().has_value());
}

TEST_F(SendLoopBridge, TheTrayOffersPauseAndResumeAndABalloonSaysWhyItHeld) {
  platform::set_env("TARVELO_PORT", std::to_string(test::free_port()));
  test::write_config(dir_.str(), json{{"platform", "boss"}, {"provider", "custom"}});
  std::vector<std::vector<std::string>> menus;
  auto menu_texts = [] {
    std::vector<std::string> t;
    auto icon = platform::fake::tray_icon();
    if (icon)
      for (const auto& item : icon->menu) t.push_back(item.text);
    return t;
  };
  auto wait_menu = [&](const std::string& item) {
    for (int i = 0; i < 500; ++i) {
      auto t = menu_texts();
      if (std::find(t.begin(), t.end(), item) != t.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  auto body = [&](const platform::TrayIcon& icon) {
    EXPECT_EQ(icon.menu.size(), 2u);
    httplib::Client cli("127.0.0.1", tray_app::port());
    cli.set_default_headers({{"X-Tarvelo-Token", bridge_token::token()}});
    for (int i = 0; i < 300 && !test::port_open(tray_app::port()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto post = [&](const std::string& path, const json& body) {
      auto res = cli.Post(path, body.dump(), "application/json");
      return res ? json::parse(res->body) : json();
    };
    post("/api/bridge/save-setting", {{"key", "resume_text"}, {"value", "张三，五年后端开发经验"}});
    // (Dry, so that it runs at any time of day.)
    json started = post("/api/bridge/send-loop/start", {{"mode", "dry"}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    // The black screen shows no job list: the run holds at once and says why.
    EXPECT_TRUE(wait_menu("继续自动投递")) << ::testing::PrintToString(menu_texts());
    auto status = json::parse(cli.Get("/api/bridge/send-loop")->body);
    EXPECT_EQ(status["state"], "paused");
    EXPECT_NE(status["reason"].get<std::string>().find("没有找到职位卡片"), std::string::npos) << status.dump();
    auto notes = platform::fake::tray_notifications();
    EXPECT_FALSE(notes.empty());
    if (!notes.empty()) {
      EXPECT_EQ(notes[0].first, "Tarvelo 已暂停自动投递");
    }
    // Going on from the tray: it looks again and holds again, never more
    // than once per look.
    platform::fake::click_tray_item("继续自动投递");
    for (int i = 0; i < 500 && platform::fake::tray_notifications().size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(platform::fake::tray_notifications().size(), 2u);
    post("/api/bridge/send-loop/stop", json::object());
    EXPECT_TRUE(wait_menu("▶ 打开界面"));
    for (int i = 0; i < 500 && menu_texts().size() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(menu_texts(), (std::vector<std::string>{"▶ 打开界面", "退出 Tarvelo"}));
  };
  platform::fake::set_tray_loop([&](const platform::TrayIcon& icon) {
    try {
      body(icon);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    platform::fake::click_tray_item("退出 Tarvelo");
  });
  char arg0[] = "tarvelo";
  char arg1[] = "--no-browser";
  char* argv[] = {arg0, arg1, nullptr};
  testing::internal::CaptureStdout();
  try {
    tray_app::main(2, argv);
  } catch (const platform::fake::ExitCalled&) {
  }
  const std::string out = testing::internal::GetCapturedStdout();
  set_log_mirror("");
  EXPECT_NE(out.find("[SendLoop] 已暂停：列表区域里没有找到职位卡片"), std::string::npos) << out;
}

// While the reply desk reads the site, a reading and the send loop wait, and
// say who holds the desktop.
TEST_F(SendLoopBridge, WhileTheReplyDeskHoldsTheDesktopOthersSaySo) {
  api::BridgeAPI api;
  api.save_setting("platform", "boss");
  ASSERT_TRUE(desktop_owner::acquire("reply_desk"));
  const json read = api.read_job();
  EXPECT_EQ(read["error"], "正在查看回复，请等它完成后再读取") << read.dump();
  const json check = api.send_loop_check(json{{"allow_chat", false}});
  EXPECT_EQ(check["error"], "正在查看回复，请等它完成后再检查网站") << check.dump();
  desktop_owner::release("reply_desk");
}

// While an opener waits, the tray says so: its tooltip, one balloon for each
// opener, and a menu item that opens the page at 自动投递.
TEST_F(SendLoopBridge, AnOpenerThatWaitsShowsInTheTray) {
  platform::set_env("TARVELO_PORT", std::to_string(test::free_port()));
  api::BridgeAPI api;
  auto follow = tray_app::send_loop_tray_listener(&api);
  const json waiting = {{"state", "awaiting_approval"},
                        {"pending", {{"title", "后端开发工程师"}, {"opener", "您好，我有五年后端经验"}}}};
  const std::string normal_tip = std::string("Tarvelo · AI求职助理 v") + tray_app::VERSION;
  auto texts = [] {
    std::vector<std::string> t;
    const auto icon = platform::fake::tray_icon();
    for (const auto& item : icon->menu) t.push_back(item.text);
    return t;
  };
  platform::fake::set_tray_loop([&](const platform::TrayIcon&) {
    follow(json{{"state", "running"}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, normal_tip);
    follow(waiting);
    follow(waiting);  // told again while the same opener waits
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, tray_app::APPROVAL_TOOLTIP);
    EXPECT_EQ(texts(), (std::vector<std::string>{"▶ 打开界面", "批准并发送…", "暂停自动投递", "退出 Tarvelo"}));
    auto notes = platform::fake::tray_notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].second.find("后端开发工程师"), std::string::npos) << notes[0].second;
    EXPECT_NE(notes[0].second.find("批准并发送…"), std::string::npos) << notes[0].second;
    // The item opens the page at its send-loop view.
    platform::fake::click_tray_item("批准并发送…");
    ASSERT_FALSE(platform::fake::opened_urls().empty());
    const std::string launcher = files::read_file(platform::user_runtime_dir() /
                                                  ("open-" + std::to_string(tray_app::port()) + ".html"));
    EXPECT_NE(launcher.find("#autosend"), std::string::npos) << launcher;
    // Decided: the tray is as before; the next opener has a balloon of its own.
    follow(json{{"state", "running"}});
    EXPECT_EQ(platform::fake::tray_icon()->tooltip, normal_tip);
    EXPECT_EQ(texts(), (std::vector<std::string>{"▶ 打开界面", "暂停自动投递", "退出 Tarvelo"}));
    json next = waiting;
    next["pending"]["title"] = "测试开发工程师";
    follow(next);
    EXPECT_EQ(platform::fake::tray_notifications().size(), 2u);
  });
  platform::TrayIcon icon;
  icon.name = "Tarvelo";
  icon.tooltip = normal_tip;
  platform::tray_run(icon);
  platform::set_env("TARVELO_PORT", std::nullopt);
}

}  // namespace
}  // namespace tarvelo
