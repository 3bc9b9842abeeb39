// The send loop on other layouts of the site, on the same desktop as the
// cases of send_loop_e2e.cpp: the chat as a panel over the job's detail, the
// page zoomed to 125 %, and another window taking the focus in the middle of
// typing.
#include <atomic>

#include "tests/e2e/send_loop_fixture.h"

namespace tarvelo::e2e {
namespace {

// The chat opens over the lower part of the detail, which stays in view
// above it; the first description is long, so the reading scrolls the
// detail down. Each job is greeted once with its own opener, its detail back at its
// top when its chat opens, and the AI is given that job's detail only.
TEST_F(SendLoopE2E, TheChatOverTheDetailPaneGreetsEachJobFromItsTop) {
  test::SiteVariant v;
  v.chat_over = true;
  test::SiteJob co2 = job("CO2", "风控策略工程师", "25-40K");
  co2.company = "北辰金融";
  const std::vector<test::SiteJob> jobs = {long_job("CO1", "数据平台开发工程师", "30-45K", "澄湖数据"), co2};
  show(jobs, v);
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();
  for (const auto& j : jobs) {
    EXPECT_EQ(sent_for(j.id), std::vector<std::string>{OPENERS.at(j.id)}) << j.id << "\n" << tail_output();
    EXPECT_EQ(site().detail_tops(j.id), std::vector<int>{0}) << j.id << ": the chat opened on a scrolled detail";
    json e = entry_for(j.title);
    EXPECT_EQ(e["send_state"], "sent") << e.dump();
    // The card's line holds the company, then the city and the experience:
    // the job is named by the company alone.
    EXPECT_EQ(e["company"], j.company) << e.dump();
    EXPECT_EQ(e["salary"], j.salary) << e.dump();
    expect_ai_saw_only(j, jobs);
  }
}

// The user reads the site at 125 %: the loop reads, greets and confirms at
// that zoom, and leaves it as it found it.
TEST_F(SendLoopE2E, AtPageZoom125TheSendIsConfirmedAndTheZoomLeftAsFound) {
  auto& d = *g_world->desktop;
  const auto zoom_to = [&](const char* key, int times) {
    EXPECT_TRUE(test::activate(d, "职聘网"));
    for (int i = 0; i < times; ++i) test::run_in_session(d, {"xdotool", "key", "--clearmodifiers", key});
  };
  // Whatever happens below, the next case finds the page at 100 %.
  struct Reset {
    std::function<void()> fn;
    ~Reset() { fn(); }
  } reset{[&] {
    zoom_to("ctrl+0", 1);
    site().wait_zoom(1.0);
  }};
  const test::SiteJob z = long_job("Z1", "搜索算法工程师", "35-55K", "青禾搜索");
  show({z});
  zoom_to("ctrl+plus", 2);  // 110 %, then 125 %
  ASSERT_TRUE(site().wait_zoom(1.25)) << "the page did not zoom to 125 %: " << site().zoom();
  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end();
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();
  EXPECT_EQ(sent_for("Z1"), std::vector<std::string>{OPENERS.at("Z1")}) << tail_output();
  EXPECT_EQ(s["counts"]["sent"], 1) << s.dump();
  EXPECT_EQ(s["counts"]["unknown"], 0) << s.dump();
  EXPECT_EQ(entry_for("搜索算法工程师")["send_state"], "sent");
  EXPECT_EQ(site().detail_tops("Z1"), std::vector<int>{0});
  // The page reports its zoom every 0.3 s: still the user's.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_NEAR(site().zoom(), 1.25, 0.01) << "the loop changed the page's zoom";
  expect_ai_saw_only(z, {z});
}

// Another program's window takes the focus while the opener is typed (a
// notes window with the user's own text): the loop presses nothing more,
// pauses with its reason, sends nothing, leaves the other window's text as
// it was and records what it typed where.
TEST_F(SendLoopE2E, AWindowTakingTheFocusMidTypingGetsNoKeyAndTheRecordSaysWhatWasTyped) {
  auto& d = *g_world->desktop;
  const std::string mine = "周三下午两点面试，记得带身份证";
  site().set_notes(mine);
  const auto& page = *g_world->layout.page;
  test::Chromium notes(d, site().url() + "notes", {page.x, page.height / 2, page.width, page.height / 2, {}});
  const std::string notes_id = test::wait_window_named(d, "随手记", 90);
  ASSERT_FALSE(notes_id.empty()) << "the notes window never showed";
  for (int i = 0; i < 100 && !site().notes_loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(site().notes_loaded());
  const test::SiteJob g = long_job("G1", "支付清结算工程师", "30-50K", "澄湖支付");
  show({g});
  ASSERT_TRUE(test::activate(d, "职聘网")) << test::active_title(d);
  // Once a few characters are in, the notes window comes to the front, as a
  // user clicking into it would.
  std::atomic<bool> switched{false};
  site().on_event([&](const std::string& e) {
    if (e != "input G1" || utf8::code_points(site().input_value("G1")).size() < 6 || switched.exchange(true)) return;
    test::run_in_session(d, {"xdotool", "windowactivate", notes_id}, nullptr, 5);
  });
  struct Unhook {
    test::FakeRecruitingSite& s;
    ~Unhook() { s.on_event(nullptr); }
  } unhook{site()};

  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_status([](const json& st) { return st["state"] == "paused"; });
  const std::string reason = s["reason"].get<std::string>();
  EXPECT_NE(reason.find("键盘焦点离开了招聘网站的窗口"), std::string::npos) << s.dump();
  EXPECT_NE(reason.find("随手记"), std::string::npos) << s.dump();
  EXPECT_NE(test::active_title(d).find("随手记"), std::string::npos) << test::active_title(d);

  // It holds: nothing more typed anywhere, nothing cleared, nothing sent.
  const std::string typed = site().input_value("G1");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(status()["state"], "paused");
  EXPECT_EQ(site().notes(), mine) << "keys reached the other window";
  EXPECT_EQ(site().input_value("G1"), typed);
  EXPECT_TRUE(sent_for("G1").empty());
  const std::string opener = OPENERS.at("G1");
  EXPECT_FALSE(typed.empty()) << "nothing was typed before the focus left";
  EXPECT_LT(typed.size(), opener.size()) << "the whole opener was typed: the focus left too late to tell";
  EXPECT_EQ(opener.rfind(typed, 0), 0u) << typed;
  // The record says what the site's input holds, and that it was left so.
  json e = entry_for("支付清结算工程师");
  EXPECT_EQ(e["send_state"], "failed") << e.dump();
  EXPECT_NE(e["reason"].get<std::string>().find("已输入“" + typed + "”"), std::string::npos) << e.dump();
  EXPECT_NE(e["reason"].get<std::string>().find("没有清空"), std::string::npos) << e.dump();

  EXPECT_EQ(post("/api/bridge/send-loop/stop", json::object()), json({{"ok", true}}));
  wait_end(60);
  EXPECT_EQ(site().notes(), mine);
  EXPECT_TRUE(sent_for("G1").empty());
}

}  // namespace
}  // namespace tarvelo::e2e
