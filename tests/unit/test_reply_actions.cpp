// The reply desk's approved actions on the in-memory desktop: a message page
// modelled over the fake platform's input events (its list, conversations
// with their headers, the chat input that takes keys only while the site's
// window has the focus, its send button, a resume request card) answers the
// desk's clicks, keys and captures; the clock, the sleeper and the random
// source are injected.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/click_reliability.h"
#include "core/desktop_owner.h"
#include "core/history_answers.h"
#include "core/reply_desk.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/fake_site_profile.h"
#include "tests/support/low_random.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fake = platform::fake;
namespace rd = reply_desk;
using K = fake::EventKind;

constexpr double DAY = 86400;

struct Bubble {
  char side;  // 'r' the recruiter, 'u' the user, 'c' a resume request card, 'a' a card accepted
  std::string text;
};

struct Chat {
  std::string recruiter, company, title;
  std::vector<Bubble> bubbles;
};

struct Area {
  int x, y, w, h;
  bool hit(platform::Point p) const { return p.x >= x && p.x <= x + w && p.y >= y && p.y <= y + h; }
};

// The message page of the tests' site (1100x720): "消息" opens the list, a
// row its conversation; the input takes keys while it has been clicked and
// the site's window has the focus; "发送" sends what it holds.
class MessagePage {
 public:
  explicit MessagePage(std::vector<Chat> chats) : chats_(std::move(chats)) {
    fake::set_screen_image(fake::solid_image(1100, 720, 0, 0, 0));
  }

  static constexpr Area ENTRY{500, 30, 60, 24};
  static constexpr Area INPUT{450, 650, 400, 24};
  static constexpr Area SEND{1000, 650, 60, 24};
  static Area row(std::size_t i) { return {90, 130 + static_cast<int>(i) * 70, 240, 50}; }
  static Area accept_at(int y) { return {750, y, 40, 24}; }

  std::optional<std::size_t> risk_on_opening;  // a check shows once this conversation opens
  std::map<std::size_t, std::string> drafts;    // what a conversation's input holds when it opens
  std::uint64_t site_window = fake::default_focused_window().id;
  std::function<void(const fake::Event&)> extra;

  ocr::OcrResult ocr() {
    std::lock_guard lk(mu_);
    ocr::OcrResult r;
    r.push_back({"消息", ENTRY.x, ENTRY.y, ENTRY.w, ENTRY.h, 0.99});
    if (risk_) r.push_back({"请完成安全验证", 400, 300, 300, 30, 0.99});
    if (!list_open_) return r;
    r.push_back({"全部消息", 20, 95, 120, 24, 0.99});
    for (std::size_t i = 0; i < chats_.size(); ++i) {
      const int y = row(i).y;
      r.push_back({"10:3" + std::to_string(i), 340, y, 50, 20, 0.99});
      r.push_back({chats_[i].recruiter + " " + chats_[i].company, 90, y, 200, 22, 0.99});
    }
    if (!open_) return r;
    const Chat& c = chats_[*open_];
    r.push_back({c.recruiter, 460, 100, 80, 24, 0.99});
    r.push_back({c.company, 560, 100, 160, 24, 0.99});
    r.push_back({c.title, 740, 100, 200, 24, 0.99});
    int y = 170;
    for (const Bubble& b : c.bubbles) {
      if (b.side == 'r') r.push_back({b.text, 430, y, 300, 24, 0.98});
      if (b.side == 'u') r.push_back({b.text, 780, y, 300, 24, 0.98});
      if (b.side == 'c' || b.side == 'a') {
        r.push_back({b.text, 600, y, 300, 24, 0.98});
        y += 34;
        if (b.side == 'c') {
          r.push_back({"拒绝", 650, y, 40, 24, 0.99});
          r.push_back({"同意", accept_at(y).x, y, 40, 24, 0.99});
        } else {
          r.push_back({"已同意", 650, y, 80, 24, 0.99});
        }
      }
      y += 40;
    }
    r.push_back({input_.empty() ? "请输入消息" : input_, INPUT.x, INPUT.y, INPUT.w, INPUT.h, 0.99});
    r.push_back({"发送", SEND.x, SEND.y, SEND.w, SEND.h, 0.99});
    return r;
  }

  void on_event(const fake::Event& e) {
    {
      std::lock_guard lk(mu_);
      handle(e);
    }
    if (extra) extra(e);
  }

  std::vector<std::pair<std::size_t, std::string>> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int accepted() {
    std::lock_guard lk(mu_);
    return accepted_;
  }
  std::string input() {
    std::lock_guard lk(mu_);
    return input_;
  }
  int typed() {
    std::lock_guard lk(mu_);
    return typed_;
  }

 private:
  bool ours() const {
    auto w = platform::focused_window();
    return w && w->id == site_window;
  }
  void type(const std::string& s) {
    if (!input_focus_ || !ours()) return;
    if (selected_) input_.clear(), selected_ = false;
    ++typed_;
    input_ += s;
  }
  void handle(const fake::Event& e) {
    const platform::Point p = platform::pointer_position();
    if (e.kind == K::button_up) {
      input_focus_ = false;
      if (ENTRY.hit(p)) list_open_ = true;
      for (std::size_t i = 0; list_open_ && i < chats_.size(); ++i)
        if (row(i).hit(p)) {
          open_ = i, input_ = drafts.count(i) ? drafts[i] : "";
          if (risk_on_opening == i) risk_ = true;
        }
      if (!open_) return;
      if (INPUT.hit(p)) input_focus_ = true;
      if (SEND.hit(p) && !input_.empty()) {
        sent_.push_back({*open_, input_});
        chats_[*open_].bubbles.push_back({'u', input_});
        input_.clear();
      }
      int y = 170;
      for (Bubble& b : chats_[*open_].bubbles) {
        if (b.side == 'c' || b.side == 'a') {
          y += 34;
          if (b.side == 'c' && accept_at(y).hit(p)) b.side = 'a', ++accepted_;
        }
        y += 40;
      }
      return;
    }
    if (!ours()) return;  // keys go to whichever window has the focus
    if (e.kind == K::key_down && e.text == "ctrl") ctrl_ = true;
    if (e.kind == K::key_up && e.text == "ctrl") ctrl_ = false;
    if (e.kind == K::key_down && ctrl_ && input_focus_) {
      if (e.text == "a") selected_ = true;
      if (e.text == "c") fake::set_clipboard(selected_ ? input_ : "");
      return;
    }
    if (e.kind == K::key_press) {
      if (e.text == "backspace" && input_focus_) {
        if (selected_) input_.clear(), selected_ = false;
        else if (!input_.empty()) input_.pop_back();
      } else if (e.text == "end") {
        selected_ = false;
      } else if (e.text.size() == 1) {
        type(e.text);
      }
      return;
    }
    if (e.kind == K::type_text) type(e.text);
  }

  std::mutex mu_;
  std::vector<Chat> chats_;
  bool list_open_ = false, risk_ = false, input_focus_ = false, ctrl_ = false, selected_ = false;
  std::optional<std::size_t> open_;
  std::string input_;
  std::vector<std::pair<std::size_t, std::string>> sent_;
  int accepted_ = 0, typed_ = 0;
};

std::vector<Chat> chats() {
  return {
      {"王女士", "澄湖证券科技", "C++开发工程师",
       {{'u', "您好，我做了五年交易系统"}, {'r', "什么时候可以到岗"}}},
      {"李先生", "青石网络", "Java开发工程师", {{'u', "您好，我对贵司的职位很感兴趣"}}},
      {"周女士", "远山物流", "运营专员", {{'u', "您好"}, {'c', "对方想要一份您的附件简历"}}},
  };
}

class ReplyActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    click_reliability::_set_click_breaker({});
    store_ = std::make_shared<history::Store>(dir_.path() / "history.db");
  }
  void TearDown() override { fake::set_event_hook(nullptr); }

  void use(MessagePage& page) {
    page_ = &page;
    fake::set_event_hook([&page](const fake::Event& e) { page.on_event(e); });
  }

  rd::ReplyDesk desk() {
    rd::Deps d;
    d.ocr = [this](const platform::Image&) { return page_->ocr(); };
    d.classify = [](const std::string&, const json&) { return json::object(); };
    d.store = store_;
    d.ocr_changes_only = false;
    return rd::ReplyDesk(d);
  }

  std::int64_t reply_of(const Chat& c, const std::string& text, const std::string& card = "") {
    history::ReplyEvent r;
    r.site = "fakesite";
    r.recruiter = c.recruiter;
    r.company = c.company;
    r.title = c.title;
    r.text = r.newest = text;
    r.card = card;
    EXPECT_TRUE(history::record_reply(*store_, r));
    return r.id;
  }

  std::vector<std::string> timeline(std::int64_t id) {
    std::vector<std::string> out;
    for (const auto& e : history::reply_events(*store_, id)) out.push_back(e.what + ":" + e.state);
    return out;
  }

  static bool typed_or_pressed(const fake::Event& e) {
    return e.kind == K::type_text || e.kind == K::key_press || e.kind == K::key_down;
  }

  test::TempDir dir_;
  clock::ManualClock clock_{1'760'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
  rng::ScopedRandom random_{std::make_shared<test::LowRandom>()};
  std::shared_ptr<history::Store> store_;
  MessagePage* page_ = nullptr;
};

TEST_F(ReplyActionsTest, AnAnswerGoesIntoItsOwnConversationOnceAndIsConfirmed) {
  const auto all = chats();
  MessagePage page(all);
  use(page);
  const std::int64_t id = reply_of(all[0], "什么时候可以到岗");

  rd::Action a = desk().send_answer(test::fake_site_profile(), id, "下周一可以到岗\n谢谢");
  EXPECT_EQ(a.outcome, "sent") << a.reason;
  // The conversation of that recruiter, the text made one line, once.
  EXPECT_EQ(page.sent(), (std::vector<std::pair<std::size_t, std::string>>{{0, "下周一可以到岗 谢谢"}}));
  auto r = history::find_reply(*store_, id);
  EXPECT_EQ(r->answer, "下周一可以到岗 谢谢");
  EXPECT_EQ(r->answer_state, history::SENT);
  EXPECT_EQ(r->status, history::REPLY_ANSWERED);
  EXPECT_EQ(timeline(id), (std::vector<std::string>{"answer:approved", "answer:typed", "answer:verified", "answer:sent"}));
  EXPECT_FALSE(desktop_owner::holder());

  // A second send of the same reply touches nothing.
  fake::clear_events();
  rd::Action again = desk().send_answer(test::fake_site_profile(), id, "下周一可以到岗");
  EXPECT_EQ(again.outcome, "refused");
  EXPECT_NE(again.reason.find("已经回过"), std::string::npos) << again.reason;
  EXPECT_TRUE(fake::events().empty());
  EXPECT_EQ(page.sent().size(), 1u);

  // Bad input is refused in words before anything is done.
  for (const std::string& text : {std::string(" \n "), std::string(501, 'a')}) {
    const std::int64_t other = reply_of(all[1], "在吗" + std::to_string(text.size()));
    rd::Action bad = desk().send_answer(test::fake_site_profile(), other, text);
    EXPECT_EQ(bad.outcome, "refused");
    EXPECT_EQ(history::find_reply(*store_, other)->answer_state, "");
  }
  EXPECT_EQ(desk().send_answer(test::fake_site_profile(), 9999, "好的").outcome, "refused");
  EXPECT_TRUE(fake::events().empty());
}

TEST_F(ReplyActionsTest, AnAnswerLeftVerifiedByACrashIsNeverSentAgain) {
  const auto all = chats();
  MessagePage page(all);
  use(page);
  const std::int64_t id = reply_of(all[0], "什么时候可以到岗");
  // What a program that died between the record and the confirmation left.
  history::advance_answer(*store_, id, history::APPROVED, "", std::string("下周一可以到岗"));
  history::advance_answer(*store_, id, history::TYPED);
  history::advance_answer(*store_, id, history::VERIFIED);

  rd::Action a = desk().send_answer(test::fake_site_profile(), id, "下周一可以到岗");
  EXPECT_EQ(a.outcome, "refused");
  EXPECT_NE(a.reason.find("可能已经发出），不会再发一次"), std::string::npos) << a.reason;
  EXPECT_TRUE(fake::events().empty());
  EXPECT_TRUE(page.sent().empty());
  auto r = history::find_reply(*store_, id);
  EXPECT_EQ(r->answer_state, history::UNKNOWN);  // counted as sent from now on
  EXPECT_NE(r->answer_reason.find("中断"), std::string::npos) << r->answer_reason;
  EXPECT_EQ(r->status, history::REPLY_ANSWERED);
  EXPECT_EQ(desk().send_answer(test::fake_site_profile(), id, "下周一可以到岗").outcome, "refused");

  // Ended after typing, before the check: never pressed, so it may be sent,
  // but not typed after the text the input may still hold.
  const std::int64_t typed = reply_of(all[1], "在吗");
  history::advance_answer(*store_, typed, history::APPROVED, "", std::string("在的"));
  history::advance_answer(*store_, typed, history::TYPED);
  page.drafts[1] = "在的";
  rd::Action left = desk().send_answer(test::fake_site_profile(), typed, "在的");
  EXPECT_EQ(left.outcome, "stopped");
  EXPECT_NE(left.reason.find("请先在网站上清空输入框"), std::string::npos) << left.reason;
  for (const auto& e : fake::events()) EXPECT_FALSE(typed_or_pressed(e)) << fake::describe(e);
  EXPECT_EQ(history::find_reply(*store_, typed)->answer_state, history::FAILED);
  page.drafts.clear();  // the user cleared it
  EXPECT_EQ(desk().send_answer(test::fake_site_profile(), typed, "在的").outcome, "sent");
  EXPECT_EQ(page.sent(), (std::vector<std::pair<std::size_t, std::string>>{{1, "在的"}}));
}

TEST_F(ReplyActionsTest, AFocusLostWhileTypingStopsWithoutClearingAnything) {
  const auto all = chats();
  MessagePage page(all);
  use(page);
  const std::int64_t id = reply_of(all[0], "什么时候可以到岗");
  platform::FocusedWindow other{77, "聊天工具", "wechat", 0, 0, 800, 600};
  std::size_t keys_after = 0;
  bool moved = false;
  page.extra = [&](const fake::Event& e) {
    if (moved && typed_or_pressed(e)) ++keys_after;
    if (!moved && e.kind == K::type_text && page.typed() == 2) {
      fake::set_focused_window(other);  // the user clicks another program
      moved = true;
    }
  };
  rd::Action a = desk().send_answer(test::fake_site_profile(), id, "下周一可以到岗");
  EXPECT_EQ(a.outcome, "stopped");
  EXPECT_NE(a.reason.find("键盘焦点离开了招聘网站的窗口"), std::string::npos) << a.reason;
  EXPECT_EQ(keys_after, 0u);         // nothing more pressed, not even a clear
  EXPECT_EQ(page.input(), "下周");   // what was typed stays
  EXPECT_TRUE(page.sent().empty());
  auto r = history::find_reply(*store_, id);
  EXPECT_EQ(r->answer_state, history::FAILED);
  EXPECT_NE(r->answer_reason.find("已输入“下周”"), std::string::npos) << r->answer_reason;
  EXPECT_NE(r->answer_reason.find("没有清空"), std::string::npos) << r->answer_reason;
}

TEST_F(ReplyActionsTest, AConversationThatIsNotThereFailsWithNothingTyped) {
  const auto all = chats();
  struct Case {
    const char* what;
    Chat wanted;
  };
  const std::vector<Case> cases = {
      {"a recruiter not on the list", {"钱总", "丁公司", "开发", {}}},
      {"the company's row, another job's header", {"李先生", "青石网络", "测试工程师", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    MessagePage page(all);
    use(page);
    const std::int64_t id = reply_of(c.wanted, std::string("你好") + c.what);
    rd::Action a = desk().send_answer(test::fake_site_profile(), id, "您好");
    EXPECT_EQ(a.outcome, "failed");
    EXPECT_NE(a.reason.find("找不到与"), std::string::npos) << a.reason;
    for (const auto& e : fake::events()) EXPECT_FALSE(typed_or_pressed(e)) << fake::describe(e);
    EXPECT_TRUE(page.sent().empty());
    EXPECT_EQ(history::find_reply(*store_, id)->answer_state, history::FAILED);
    // Nothing was sent: the user may try again.
    EXPECT_EQ(desk().send_answer(test::fake_site_profile(), id, "您好").outcome, "failed");
  }
}

TEST_F(ReplyActionsTest, ARiskOrABusyDesktopStopsBeforeAnythingIsTyped) {
  const auto all = chats();
  {
    SCOPED_TRACE("a check as the conversation opens");
    MessagePage page(all);
    page.risk_on_opening = 0;
    use(page);
    const std::int64_t id = reply_of(all[0], "什么时候可以到岗");
    rd::Action a = desk().send_answer(test::fake_site_profile(), id, "下周一");
    EXPECT_EQ(a.outcome, "stopped");
    EXPECT_NE(a.reason.find("安全验证"), std::string::npos) << a.reason;
    for (const auto& e : fake::events()) EXPECT_FALSE(typed_or_pressed(e)) << fake::describe(e);
    EXPECT_EQ(history::find_reply(*store_, id)->answer_state, history::FAILED);
    EXPECT_FALSE(desktop_owner::holder());
  }
  {
    SCOPED_TRACE("the send loop holds the desktop");
    fake::reset();
    MessagePage page(all);
    use(page);
    const std::int64_t id = reply_of(all[1], "你好");
    ASSERT_TRUE(desktop_owner::acquire("send_loop"));
    rd::Action a = desk().send_answer(test::fake_site_profile(), id, "您好");
    desktop_owner::release("send_loop");
    EXPECT_EQ(a.outcome, "busy");
    EXPECT_TRUE(fake::events().empty());
    EXPECT_EQ(history::find_reply(*store_, id)->answer_state, "");  // nothing recorded: it was not begun
  }
}

TEST_F(ReplyActionsTest, AResumeRequestIsAcceptedOnceOnItsCard) {
  const auto all = chats();
  MessagePage page(all);
  use(page);
  const std::int64_t plain = reply_of(all[0], "什么时候可以到岗");
  EXPECT_EQ(desk().accept_resume(test::fake_site_profile(), plain).outcome, "refused");  // no card in it
  EXPECT_TRUE(fake::events().empty());

  const std::int64_t id = reply_of(all[2], "对方想要一份您的附件简历", history::CARD_RESUME_REQUEST);
  rd::Action a = desk().accept_resume(test::fake_site_profile(), id);
  EXPECT_EQ(a.outcome, "sent") << a.reason;
  EXPECT_EQ(page.accepted(), 1);
  EXPECT_TRUE(page.sent().empty());  // a click on the card, no text
  for (const auto& e : fake::events()) EXPECT_FALSE(typed_or_pressed(e)) << fake::describe(e);
  auto r = history::find_reply(*store_, id);
  EXPECT_EQ(r->resume_state, history::SENT);
  EXPECT_EQ(r->answer_state, "");
  EXPECT_EQ(timeline(id), (std::vector<std::string>{"resume:approved", "resume:verified", "resume:sent"}));

  fake::clear_events();
  rd::Action again = desk().accept_resume(test::fake_site_profile(), id);
  EXPECT_EQ(again.outcome, "refused");
  EXPECT_TRUE(fake::events().empty());
  EXPECT_EQ(page.accepted(), 1);
}

TEST_F(ReplyActionsTest, AGreetingNobodyAnsweredIsFollowedUpOnce) {
  const auto all = chats();
  MessagePage page(all);
  use(page);
  history::JobInfo j;
  j.site = "fakesite";
  j.title = "Java开发工程师";
  j.company = "青石网络";
  j.salary = "20-30K";
  auto run = store_->begin_send(j);
  store_->advance(run.run_id, history::SENT);
  clock_.advance(3 * DAY);
  ASSERT_EQ(history::follow_up_candidates(*store_, clock_.now(), 3).size(), 1u);

  rd::Action a = desk().send_follow_up(test::fake_site_profile(), run.job_key, "您好，想再跟进一下这个职位");
  EXPECT_EQ(a.outcome, "sent") << a.reason;
  EXPECT_EQ(page.sent(), (std::vector<std::pair<std::size_t, std::string>>{{1, "您好，想再跟进一下这个职位"}}));
  EXPECT_EQ(history::find_follow_up(*store_, run.job_key)->state, history::SENT);
  EXPECT_TRUE(history::follow_up_candidates(*store_, clock_.now(), 3).empty());

  fake::clear_events();
  rd::Action again = desk().send_follow_up(test::fake_site_profile(), run.job_key, "您好，再问一下");
  EXPECT_EQ(again.outcome, "refused");
  EXPECT_NE(again.reason.find("只跟进一次"), std::string::npos) << again.reason;
  EXPECT_TRUE(fake::events().empty());
  EXPECT_EQ(desk().send_follow_up(test::fake_site_profile(), "card:none", "您好").outcome, "refused");
}

}  // namespace
}  // namespace tarvelo
