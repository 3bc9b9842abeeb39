// The send loop end to end: the real program drives a real Chromium under
// Xvfb showing our own recruiting site, reads it by screen capture and OCR,
// asks a fake AI provider, and greets through the site's chat with real
// pointer and key events. Beside the site's window, on the same 1280x800
// screen, a second Chromium shows Tarvelo's own page, which a person uses as
// they would: found by looking (OCR), clicked with the pointer. One desktop,
// the two windows and one program serve every case below, in order; each
// case shows the site with jobs of its own.
#include "tests/e2e/send_loop_fixture.h"

namespace tarvelo::e2e {

constexpr int W = 1280, H = 800;
// The site's window on the left; Tarvelo's page beside it, over the site's
// right edge a little, as windows stand on a small screen.
constexpr int SITE_W = 820, PAGE_W = 500, PAGE_X = W - PAGE_W;

DesktopLayout desktop_layout() {
  DesktopLayout l;
  l.width = W;
  l.height = H;
  l.site = {0, 0, SITE_W, H, {}};
  l.page = test::Chromium::Options{PAGE_X, 0, PAGE_W, H, {}};
  return l;
}

namespace {

TEST_F(SendLoopE2E, AutoGreetsThreeOfFourExactlyOnceAndASecondRunSendsNothing) {
  show({job("A1", "后端开发工程师", "25-40K"), job("A2", "前端开发工程师", "20-35K"),
        job("A3", "推荐算法工程师", "30-50K"), job(SKIPPED_CODE, "区块链开发工程师", "28-45K")});
  const std::int64_t before = today_count();
  // Automatic sending without acknowledgement must be refused. The later auto cases start without
  // acknowledge_auto and expect success, so they depend on the acknowledgement given here next.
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
  // The same four jobs are still on the page. The site's event count was taken just before this
  // start, so opening even one job's chat would show as a longer list.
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

// Drafted jobs must reach the history with their opener, yet leave the site's chat and the day's
// count as they were.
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
  // Other cases may have sent messages already, so the check is that this number does not grow.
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
  // A paused run waits for the user; ending it by hand gives "stopped", where a run that worked
  // through its jobs gives "finished".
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
  // One failed job does not fail the run: the loop still ends as "finished", and the failure is
  // found in the job's history entry.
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
      named.insert(e["title"].get<std::string>() + " / " + e["company"].get<std::string>());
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
  // Confirm mode gives a point where the loop stands still before the chat is opened, so the
  // pointer can be moved without racing the loop's own movements.
  wait_status([](const json& st) { return st["state"] == "awaiting_approval"; });
  // The user throws the pointer into a corner, then the opener is approved.
  test::run_in_session(*g_world->desktop, {"xdotool", "mousemove", "0", "0"});
  EXPECT_EQ(post("/api/bridge/send-loop/approve", json::object()), json({{"ok", true}}));
  json s = wait_end(60);
  EXPECT_EQ(s["state"], "stopped") << s.dump();
  EXPECT_NE(s["reason"].get<std::string>().find("屏幕角落"), std::string::npos) << s.dump();
  EXPECT_TRUE(sent_for("F1").empty());
  EXPECT_FALSE(chat_touched("F1"));
  // The approval was recorded before the stop, so the entry stays "approved" and never becomes
  // "sent". The next SetUp would move the pointer out of the corner again.
  EXPECT_EQ(entry_for("安卓开发工程师")["send_state"], "approved");
}

}  // namespace
}  // namespace tarvelo::e2e
