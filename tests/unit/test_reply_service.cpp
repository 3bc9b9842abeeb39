// The reply desk as the program runs it: its rounds on its own thread over
// an injected clock (due at once when switched on, then every interval; a
// busy desktop waits for the next look; a stopped round switches it off with
// its reason), the window the user points at, the settings kept in the
// configuration, approved requests done on the desk's thread exactly once;
// and the words a round's balloon and a reply's kind are told in.
#include "tray/reply_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/desktop_owner.h"
#include "core/reply_kind.h"

namespace tarvelo {
namespace {

namespace rs = reply_service;
using history::ReplyEvent;

// A clock the test moves by hand; the desk's thread reads it.
struct TestClock {
  std::atomic<double> t{1'800'000'000.0};
  double now() const { return t.load(); }
};

class ReplyServiceTest : public ::testing::Test {
 protected:
  rs::Deps deps() {
    rs::Deps d;
    d.now = [this] { return clock_.now(); };
    d.config = [this] {
      std::lock_guard lk(mu_);
      return config_;
    };
    d.save = [this](const json& changes) {
      std::lock_guard lk(mu_);
      for (auto& [k, v] : changes.items()) config_[k] = v;
    };
    d.load_profile = [](const std::string& site) {
      site_profile::Profile p;
      p.site = site;
      p.name = "测试站";
      return p;
    };
    d.pick_window = [this]() -> platform::FocusedWindow {
      std::lock_guard lk(mu_);
      if (!window_ok_) throw std::runtime_error("现在拥有键盘焦点的是 Tarvelo 自己的页面");
      return platform::FocusedWindow{42, "职位列表 - Chromium", "chromium", 0, 0, 1280, 800};
    };
    d.round = [this](const site_profile::Profile& p, const platform::FocusedWindow& w) {
      std::lock_guard lk(mu_);
      rounds_.push_back({p.site, w.id, clock_.now()});
      reply_desk::Round r = next_round_;
      if (r.outcome.empty()) r.outcome = "done";
      next_round_ = {};
      return r;
    };
    d.act = [this](const site_profile::Profile&, const platform::FocusedWindow&, const rs::Request& q) {
      std::lock_guard lk(mu_);
      acts_.push_back(q);
      act_threads_.push_back(std::this_thread::get_id());
      return json{{"outcome", act_outcome_}, {"reason", act_outcome_ == "sent" ? "" : "没有看到发出的消息"}};
    };
    d.notify = [this](const std::string& title, const std::string& text) {
      std::lock_guard lk(mu_);
      notes_.push_back(title + "｜" + text);
    };
    return d;
  }
  void TearDown() override { desktop_owner::release("send_loop"); }

  std::size_t rounds() {
    std::lock_guard lk(mu_);
    return rounds_.size();
  }
  // Moves the clock and lets the desk look at it; waits for its thread to
  // have run `expected` rounds (or, for no change, for a short while).
  void advance_to(rs::ReplyService& s, double seconds) {
    clock_.t = clock_.now() + seconds;
    s.wake();
  }
  bool rounds_reach(rs::ReplyService& s, std::size_t n) {
    return s.wait_for([&](const json&) { return rounds() >= n; }, 10) && rounds() == n;
  }
  // Nothing more happens for a moment of real time (the thread had every
  // chance to run a round).
  bool stays_at(rs::ReplyService& s, std::size_t n) {
    s.wake();
    s.wait_for([](const json&) { return false; }, 0.3);
    return rounds() == n;
  }

  struct RoundCall {
    std::string site;
    std::uint64_t window;
    double at;
  };
  TestClock clock_;
  std::mutex mu_;
  json config_ = json::object({{"platform", "boss"}});
  bool window_ok_ = true;
  reply_desk::Round next_round_;
  std::vector<RoundCall> rounds_;
  std::vector<rs::Request> acts_;
  std::vector<std::thread::id> act_threads_;
  std::string act_outcome_ = "sent";
  std::vector<std::string> notes_;
};

TEST_F(ReplyServiceTest, OffUntilSwitchedOnThenARoundAtOnceAndOneEveryInterval) {
  rs::ReplyService s(deps());
  s.start();
  json st = s.state();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["interval_minutes"], 30);
  EXPECT_EQ(st["follow_up_days"], 3);
  EXPECT_TRUE(st["next_round"].is_null());
  // Off: hours go by, nothing is read.
  advance_to(s, 5 * 3600);
  EXPECT_TRUE(stays_at(s, 0));

  ASSERT_EQ(s.switch_on(), std::nullopt);
  EXPECT_EQ(config_[rs::KEY_ON], true);
  ASSERT_TRUE(rounds_reach(s, 1));
  EXPECT_EQ(rounds_[0].site, "boss");  // the send loop's site
  EXPECT_EQ(rounds_[0].window, 42u);   // in the window pointed at
  const double first = rounds_[0].at;
  ASSERT_TRUE(s.wait_for([&](const json& j) { return !j["running"].get<bool>() && j["next_round"].is_number(); }, 10));
  EXPECT_DOUBLE_EQ(s.state()["next_round"].get<double>(), first + 30 * 60);
  EXPECT_EQ(s.state()["window"]["title"], "职位列表 - Chromium");

  // Not yet due: nothing; due: the second round.
  advance_to(s, 29 * 60);
  EXPECT_TRUE(stays_at(s, 1));
  advance_to(s, 61);
  ASSERT_TRUE(rounds_reach(s, 2));
  EXPECT_GE(rounds_[1].at, first + 30 * 60);

  // Off again: kept so, and nothing more is read.
  s.switch_off();
  EXPECT_EQ(config_[rs::KEY_ON], false);
  advance_to(s, 3 * 3600);
  EXPECT_TRUE(stays_at(s, 2));
}

TEST_F(ReplyServiceTest, ABusyDesktopPutsTheRoundOffUntilItIsFree) {
  rs::ReplyService s(deps());
  s.start();
  ASSERT_TRUE(desktop_owner::acquire("send_loop"));
  ASSERT_EQ(s.switch_on(), std::nullopt);
  EXPECT_TRUE(stays_at(s, 0));
  // "立即检查" says why it cannot.
  auto why = s.run_now();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("自动投递正在运行，请等它完成后再检查"), std::string::npos) << *why;
  advance_to(s, 45 * 60);
  EXPECT_TRUE(stays_at(s, 0));
  desktop_owner::release("send_loop");
  advance_to(s, 1);
  EXPECT_TRUE(rounds_reach(s, 1));
}

TEST_F(ReplyServiceTest, ARoundThatStoppedSwitchesTheDeskOffWithItsReason) {
  // The switch is saved off before the state says off: a page (or the next
  // start) never sees an "off" the file does not hold.
  rs::ReplyService* service = nullptr;
  std::vector<bool> on_when_saved_off;
  auto d = deps();
  auto save = d.save;
  d.save = [&, save](const json& changes) {
    if (changes.value(rs::KEY_ON, true) == false && service) on_when_saved_off.push_back(service->state()["on"].get<bool>());
    save(changes);
  };
  rs::ReplyService s(std::move(d));
  service = &s;
  s.start();
  next_round_.outcome = "stopped";
  next_round_.reason = "网站出现了安全验证（“安全验证”）";
  ASSERT_EQ(s.switch_on(), std::nullopt);
  ASSERT_TRUE(rounds_reach(s, 1));
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["on"] == false && !j["running"].get<bool>(); }, 10));
  json st = s.state();
  EXPECT_EQ(st["off_reason"], "网站出现了安全验证（“安全验证”）");
  EXPECT_EQ(st["last_round"]["outcome"], "stopped");
  EXPECT_TRUE(st["window"].is_null()) << "pointed at anew when switched on again";
  EXPECT_EQ(config_[rs::KEY_ON], false);
  EXPECT_EQ(on_when_saved_off, std::vector<bool>{true});
  ASSERT_TRUE(s.wait_for([&](const json&) {
    std::lock_guard lk(mu_);
    return !notes_.empty();
  }, 10));
  EXPECT_NE(notes_[0].find("安全验证"), std::string::npos) << notes_[0];
  advance_to(s, 2 * 3600);
  EXPECT_TRUE(stays_at(s, 1));
  // Switched on again: the reason goes, a round is due at once.
  ASSERT_EQ(s.switch_on(), std::nullopt);
  EXPECT_TRUE(rounds_reach(s, 2));
  EXPECT_EQ(s.state()["off_reason"], "");
}

TEST_F(ReplyServiceTest, TheWindowIsTheOneTheUserPointsAtAndIsNotKeptAcrossARestart) {
  window_ok_ = false;
  {
    rs::ReplyService s(deps());
    s.start();
    auto why = s.switch_on();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("Tarvelo 自己的页面"), std::string::npos);
    EXPECT_EQ(s.state()["on"], false);
    EXPECT_FALSE(config_.contains(rs::KEY_ON));
    window_ok_ = true;
    ASSERT_EQ(s.switch_on(), std::nullopt);
    ASSERT_TRUE(rounds_reach(s, 1));
  }
  // The next start: still on, but no round until the user points at the
  // window again (立即检查 does).
  rs::ReplyService s(deps());
  s.start();
  EXPECT_EQ(s.state()["on"], true);
  EXPECT_TRUE(s.state()["window"].is_null());
  advance_to(s, 3600);
  EXPECT_TRUE(stays_at(s, 1));
  ASSERT_EQ(s.run_now(), std::nullopt);
  EXPECT_TRUE(rounds_reach(s, 2));
}

TEST_F(ReplyServiceTest, RunNowWhileOffRunsOneRoundAndLeavesTheDeskOff) {
  rs::ReplyService s(deps());
  s.start();
  ASSERT_EQ(s.run_now(), std::nullopt);
  ASSERT_TRUE(rounds_reach(s, 1));
  ASSERT_TRUE(s.wait_for([](const json& j) { return !j["running"].get<bool>() && j["last_round"].is_object(); }, 10));
  EXPECT_EQ(s.state()["on"], false);
  EXPECT_EQ(s.state()["last_round"]["outcome"], "done");
  advance_to(s, 3 * 3600);
  EXPECT_TRUE(stays_at(s, 1));
}

TEST_F(ReplyServiceTest, TheIntervalIsBoundedKeptAndAShorterOneTakesEffectAtOnce) {
  rs::ReplyService s(deps());
  s.start();
  for (int bad : {0, 9, 241, -5}) EXPECT_TRUE(s.set_interval(bad)) << bad;
  EXPECT_EQ(s.state()["interval_minutes"], 30);
  ASSERT_EQ(s.switch_on(), std::nullopt);
  ASSERT_TRUE(rounds_reach(s, 1));
  const double first = rounds_[0].at;
  ASSERT_TRUE(s.wait_for([](const json& j) { return !j["running"].get<bool>(); }, 10));
  ASSERT_EQ(s.set_interval(10), std::nullopt);
  EXPECT_EQ(config_[rs::KEY_INTERVAL], 10);
  EXPECT_DOUBLE_EQ(s.state()["next_round"].get<double>(), first + 10 * 60);
  advance_to(s, 10 * 60);
  ASSERT_TRUE(rounds_reach(s, 2));
  // A longer one: the round already due stays due, the next ones are further apart.
  ASSERT_TRUE(s.wait_for([](const json& j) { return !j["running"].get<bool>(); }, 10));
  ASSERT_EQ(s.set_interval(60), std::nullopt);
  advance_to(s, 10 * 60);
  ASSERT_TRUE(rounds_reach(s, 3));
  advance_to(s, 30 * 60);
  EXPECT_TRUE(stays_at(s, 3));
  advance_to(s, 30 * 60);
  EXPECT_TRUE(rounds_reach(s, 4));
  EXPECT_TRUE(s.set_follow_up_days(0));
  EXPECT_TRUE(s.set_follow_up_days(31));
  ASSERT_EQ(s.set_follow_up_days(7), std::nullopt);
  EXPECT_EQ(config_[rs::KEY_FOLLOW_UP_DAYS], 7);
}

TEST_F(ReplyServiceTest, SettingsOfTheConfigurationOutOfBoundsReadAsDefaults) {
  struct Case {
    json cfg;
    bool on;
    int interval, days;
    std::string site;
  } cases[] = {
      {json::object(), false, 30, 3, ""},
      {{{rs::KEY_ON, true}, {rs::KEY_INTERVAL, 45}, {rs::KEY_FOLLOW_UP_DAYS, 5}, {rs::KEY_SITE, "liepin"}}, true, 45, 5, "liepin"},
      {{{rs::KEY_ON, "yes"}, {rs::KEY_INTERVAL, 5}, {rs::KEY_FOLLOW_UP_DAYS, 0}}, false, 30, 3, ""},
      {{{rs::KEY_ON, 1}, {rs::KEY_INTERVAL, 30.5}, {rs::KEY_FOLLOW_UP_DAYS, "3"}, {rs::KEY_SITE, 7}}, false, 30, 3, ""},
      {{{rs::KEY_INTERVAL, 1e300}, {rs::KEY_FOLLOW_UP_DAYS, 30}}, false, 30, 30, ""},
  };
  for (const auto& c : cases) {
    const auto s = rs::read_settings(c.cfg);
    EXPECT_EQ(s.on, c.on) << c.cfg.dump();
    EXPECT_EQ(s.interval_minutes, c.interval) << c.cfg.dump();
    EXPECT_EQ(s.follow_up_days, c.days) << c.cfg.dump();
    EXPECT_EQ(s.site, c.site) << c.cfg.dump();
  }
  EXPECT_EQ(rs::site_of({{"platform", "boss"}}), "boss");
  EXPECT_EQ(rs::site_of({{"platform", "boss"}, {rs::KEY_SITE, "zhilian"}}), "zhilian");
  EXPECT_EQ(rs::site_of({{"platform", "boss"}, {rs::KEY_SITE, ""}}), "boss");
}

TEST_F(ReplyServiceTest, AnApprovedRequestRunsOnTheDesksThreadOnceAndASecondIsRefused) {
  rs::ReplyService s(deps());
  s.start();
  const rs::Request answer{rs::ANSWER, 7, "", "您好，明天下午两点可以"};
  ASSERT_EQ(s.ask(answer), std::nullopt);
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["request"].is_object() && j["request"]["state"] == "sent"; }, 10));
  ASSERT_EQ(acts_.size(), 1u);
  EXPECT_EQ(acts_[0].text, "您好，明天下午两点可以");
  EXPECT_NE(act_threads_[0], std::this_thread::get_id());
  // The same reply again: refused, nothing typed.
  auto again = s.ask(answer);
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("已经回过"), std::string::npos) << *again;
  // A send whose outcome is unknown is never tried again either.
  act_outcome_ = "unknown";
  ASSERT_EQ(s.ask({rs::FOLLOW_UP, 0, "job-1", "您好，想再跟进一下"}), std::nullopt);
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["request"]["state"] == "unknown"; }, 10));
  EXPECT_EQ(s.state()["request"]["reason"], "没有看到发出的消息");
  EXPECT_TRUE(s.ask({rs::FOLLOW_UP, 0, "job-1", "换个说法"}));
  // A failed one may be tried again; another reply is its own.
  act_outcome_ = "failed";
  ASSERT_EQ(s.ask({rs::ACCEPT_RESUME, 8, "", ""}), std::nullopt);
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["request"]["state"] == "failed"; }, 10));
  act_outcome_ = "sent";
  ASSERT_EQ(s.ask({rs::ACCEPT_RESUME, 8, "", ""}), std::nullopt);
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["request"]["state"] == "sent"; }, 10));
  EXPECT_EQ(acts_.size(), 4u);
}

TEST_F(ReplyServiceTest, ARequestWaitsForARoundInProgressAndASecondRequestMeanwhileIsRefused) {
  std::mutex gate;
  std::unique_lock hold(gate);
  auto d = deps();
  auto inner = d.round;
  std::atomic<bool> entered{false};
  d.round = [&, inner](const site_profile::Profile& p, const platform::FocusedWindow& w) {
    entered = true;
    std::lock_guard g(gate);  // the round lasts until the test lets it end
    return inner(p, w);
  };
  rs::ReplyService s(std::move(d));
  s.start();
  ASSERT_EQ(s.run_now(), std::nullopt);
  for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  EXPECT_EQ(s.state()["running"], true);
  EXPECT_TRUE(s.run_now()) << "one round at a time";
  ASSERT_EQ(s.ask({rs::ANSWER, 3, "", "好的"}), std::nullopt);
  auto second = s.ask({rs::ANSWER, 4, "", "好的"});
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("上一条还在发送"), std::string::npos);
  EXPECT_EQ(s.state()["request"]["state"], "queued");
  EXPECT_TRUE(acts_.empty());
  hold.unlock();
  ASSERT_TRUE(s.wait_for([](const json& j) { return j["request"]["state"] == "sent"; }, 10));
  EXPECT_EQ(rounds(), 1u);
}

ReplyEvent reply(const std::string& company, const std::string& intent, const std::string& newest,
                 const std::string& card = "") {
  ReplyEvent r;
  r.company = company;
  r.recruiter = "王女士";
  r.intent = intent;
  r.newest = newest;
  r.card = card;
  return r;
}

TEST(ReplyKind, TheSiteCardTheIntentAndThePlainWordsGiveOneOfFiveKinds) {
  struct Case {
    ReplyEvent r;
    const char* kind;
    const char* label;
  } cases[] = {
      {reply("甲", "neutral", "对方想要一份您的附件简历", history::CARD_RESUME_REQUEST), reply_kind::RESUME, "要简历"},
      {reply("甲", "interested", "方便发一份简历吗"), reply_kind::RESUME, "要简历"},
      {reply("甲", "need_info", "发下简历和作品集"), reply_kind::RESUME, "要简历"},
      {reply("甲", "interested", "明天上午十点来公司面试可以吗"), reply_kind::INTERVIEW, "约面试"},
      {reply("甲", "", "周三面试方便吗"), reply_kind::INTERVIEW, "约面试"},
      {reply("甲", "rejected", "不好意思，面试名额已满"), reply_kind::DECLINED, "婉拒"},
      {reply("甲", "rejected", "岗位已招满"), reply_kind::DECLINED, "婉拒"},
      {reply("甲", "interested", "您的经历很合适，聊聊？"), reply_kind::INTERESTED, "感兴趣"},
      {reply("甲", "neutral", "我想和您交换微信", history::CARD_WECHAT_EXCHANGE), reply_kind::INTERESTED, "感兴趣"},
      {reply("甲", "neutral", "收到"), reply_kind::OTHER, "其他"},
      {reply("甲", "need_info", "期望薪资多少？"), reply_kind::OTHER, "其他"},
      {reply("甲", "", "您好"), reply_kind::OTHER, "其他"},
  };
  for (const auto& c : cases) {
    const std::string kind = reply_kind::of(c.r);
    EXPECT_EQ(kind, c.kind) << c.r.newest;
    EXPECT_EQ(reply_kind::label(kind), c.label) << c.r.newest;
  }
}

TEST(ReplyBalloon, CountsTheRepliesThenNamesTheFirstCompanyAndWhatItWants) {
  reply_desk::Round r;
  EXPECT_EQ(rs::round_balloon(r), "");
  r.recorded = {reply("澄湖证券科技", "neutral", "对方想要一份您的附件简历", history::CARD_RESUME_REQUEST),
                reply("甲", "rejected", "不合适"), reply("乙", "interested", "聊聊")};
  EXPECT_EQ(rs::round_balloon(r), "3 位招聘者回复了你：澄湖证券科技想要你的简历…");
  r.recorded.resize(1);
  r.recorded[0] = reply("", "rejected", "不合适");
  EXPECT_EQ(rs::round_balloon(r), "1 位招聘者回复了你：王女士婉拒了你");
}

}  // namespace
}  // namespace tarvelo
