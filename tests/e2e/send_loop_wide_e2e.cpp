// The send loop on a 1920x1080 screen, in a browser window smaller than the
// screen and away from its corner, at a device scale of 125 %: the profile's
// regions follow the site's window. The list holds ten cards, more than the
// window shows: those further down are reached by scrolling.
#include "tests/e2e/send_loop_fixture.h"

namespace tarvelo::e2e {

DesktopLayout desktop_layout() {
  DesktopLayout l;
  l.width = 1920;
  l.height = 1080;
  // In the window's own units: 1375x950 pixels at this scale.
  l.site = {300, 60, 1100, 760, {"--force-device-scale-factor=1.25"}};
  return l;
}

namespace {

// Eight of the ten were contacted before (the site shows "继续沟通"): each
// is opened and skipped without asking the AI. The last two, below the
// window's edge, are greeted once each with their own openers. Every card is
// a job of its own in the history: none merged, none counted twice.
TEST_F(SendLoopE2E, TenCardsInAScaledWindowEachAJobOfItsOwn) {
  static const char* titles[] = {"后端开发工程师", "前端开发工程师", "测试开发工程师", "运维开发工程师",
                                 "数据分析师",     "产品经理",       "算法工程师",     "安全工程师",
                                 "音视频开发工程师", "地图导航后端工程师"};
  static const char* companies[] = {"星河科技", "云帆数据", "澄湖证券", "北辰金融", "青禾搜索",
                                    "远山教育", "明川医疗", "白鹭物流", "长风传媒", "南湾出行"};
  std::vector<test::SiteJob> jobs;
  for (int i = 0; i < 10; ++i) {
    test::SiteJob j = job("N" + std::to_string(i), titles[i], std::to_string(20 + i) + "-" + std::to_string(35 + i) + "K");
    j.company = companies[i];
    j.contacted = i < 8;
    jobs.push_back(j);
  }
  show(jobs);
  auto rect = test::window_rect(*g_world->desktop, test::wait_window_named(*g_world->desktop, "职聘网", 10));
  ASSERT_TRUE(rect);
  EXPECT_GT(rect->x, 0);
  EXPECT_LT(rect->x + rect->width, g_world->layout.width);
  EXPECT_LT(rect->y + rect->height, g_world->layout.height);
  EXPECT_NEAR(site().zoom(), 1.25, 0.01);

  json r = post("/api/bridge/send-loop/start", {{"mode", "auto"}, {"acknowledge_auto", true}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  json s = wait_end(400);
  EXPECT_EQ(s["state"], "finished") << s.dump() << "\n" << tail_output();
  EXPECT_EQ(s["counts"]["sent"], 2) << s.dump();
  EXPECT_EQ(s["counts"]["skipped"], 8) << s.dump();
  EXPECT_EQ(site().sent().size(), 2u);
  for (const char* code : {"N8", "N9"})
    EXPECT_EQ(sent_for(code), std::vector<std::string>{OPENERS.at(code)}) << code << "\n" << tail_output();

  // The history: one entry per card, named by its own title, company and salary.
  json h = get("/api/bridge/history?limit=200");
  std::map<std::string, std::vector<json>> by_title;
  for (const auto& e : h["items"]) by_title[e["title"].get<std::string>()].push_back(e);
  EXPECT_EQ(by_title.size(), 10u) << h.dump();
  for (const auto& j : jobs) {
    const auto& es = by_title[j.title];
    ASSERT_EQ(es.size(), 1u) << j.title << ": " << h.dump();
    const json& e = es.front();
    // The card's line holds the company, then the city and the experience:
    // the job is named by the company alone.
    EXPECT_EQ(e["company"], j.company) << e.dump();
    EXPECT_EQ(e["salary"], j.salary) << e.dump();
    if (j.contacted) {
      EXPECT_EQ(e["send_state"], "skipped") << e.dump();
      EXPECT_NE(e["reason"].get<std::string>().find("已沟通过"), std::string::npos) << e.dump();
      EXPECT_TRUE(ai_messages_for(j.id).empty()) << j.id << ": the AI was asked about a contacted job";
    } else {
      EXPECT_EQ(e["send_state"], "sent") << e.dump();
      EXPECT_EQ(site().detail_tops(j.id), std::vector<int>{0});
      expect_ai_saw_only(j, jobs);
    }
  }
}

}  // namespace
}  // namespace tarvelo::e2e
