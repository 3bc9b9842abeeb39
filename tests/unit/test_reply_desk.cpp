// The reply desk's rounds on the in-memory desktop: a small message page
// modelled over the fake platform's input events (a conversation list with
// badges or red dots, conversations with the recruiter's and the user's
// bubbles and the site's cards) answers the desk's clicks and captures; the
// clock, the sleeper and the random source are injected.
#include "core/reply_desk.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "core/click_reliability.h"
#include "core/desktop_owner.h"
#include "core/message_screen.h"
#include "core/site_messages.h"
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
using history::ReplyEvent;
using ocr::OcrItem;

struct Bubble {
  char side;  // 'r' the recruiter, 'u' the user, 'c' a card of the site
  std::string text;
};

struct Chat {
  std::string recruiter, company, title;
  std::vector<Bubble> bubbles;
  int badge = 0;     // unread count shown
  bool dot = false;  // a red dot instead
  // A badge that a look at the whole screen does not read (too small), only
  // a read of the row's zone alone.
  bool small_badge = false;
};

struct Area {
  int x, y, w, h;
  bool hit(platform::Point p) const { return p.x >= x && p.x <= x + w && p.y >= y && p.y <= y + h; }
};

// The message page: "消息" in the top bar opens the list on the left; a
// click on a row opens that conversation on the right and clears its badge
// or dot.
class MessageSite {
 public:
  explicit MessageSite(std::vector<Chat> chats) : chats_(std::move(chats)) { paint(); }

  std::optional<std::size_t> risk_after_opening;  // a check shows once this many were opened
  bool list_open = false;
  bool header_unreadable = false;
  // A slow page: seconds (of the injected clock) after the click before the
  // list, or an opened conversation, draws; a check in its place meanwhile.
  double list_delay = 0, conversation_delay = 0;
  bool check_while_loading = false;

  static constexpr Area ENTRY{500, 30, 60, 24};
  static Area row(std::size_t i) { return {90, 130 + static_cast<int>(i) * 70, 240, 50}; }

  // What the recogniser reads: the screen's words, or in an enlarged
  // capture of one row's unread zone, its small badge.
  ocr::OcrResult ocr(const platform::Image& img) {
    if (img.width != 1100 || img.height != 720) return zone_ocr(img);
    std::lock_guard lk(mu_);
    ocr::OcrResult r;
    r.push_back({"消息", ENTRY.x, ENTRY.y, ENTRY.w, ENTRY.h, 0.99});
    if (risk_) r.push_back({"请完成安全验证", 400, 300, 300, 30, 0.99});
    const double now = clock::now_epoch();
    const bool loading = (list_open && now < list_at_ + list_delay) || (open_ && now < open_at_ + conversation_delay);
    if (loading && check_while_loading) r.push_back({"请完成安全验证", 400, 300, 300, 30, 0.99});
    if (!list_open || now < list_at_ + list_delay) return r;
    r.push_back({"全部消息", 20, 95, 120, 24, 0.99});
    for (std::size_t i = 0; i < chats_.size(); ++i) {
      const Chat& c = chats_[i];
      const int y = row(i).y;
      r.push_back({"10:3" + std::to_string(i), 340, y, 50, 20, 0.99});
      r.push_back({c.recruiter + " " + c.company, 90, y, 200, 22, 0.99});
      r.push_back({c.bubbles.empty() ? "" : c.bubbles.back().text.substr(0, 12), 90, y + 28, 240, 20, 0.95});
      if (c.badge > 0) r.push_back({std::to_string(c.badge), 50, y - 6, 18, 18, 0.97});
    }
    if (!open_ || now < open_at_ + conversation_delay) return r;
    const Chat& c = chats_[*open_];
    if (!header_unreadable) {
      r.push_back({c.recruiter, 460, 100, 80, 24, 0.99});
      r.push_back({c.company, 560, 100, 160, 24, 0.99});
      r.push_back({c.title, 740, 100, 200, 24, 0.99});
    }
    int y = 170;
    for (const Bubble& b : c.bubbles) {
      if (b.side == 'r') r.push_back({b.text, 430, y, 300, 24, 0.98});
      if (b.side == 'u') r.push_back({b.text, 780, y, 300, 24, 0.98});
      if (b.side == 'c') {
        r.push_back({b.text, 600, y, 300, 24, 0.98});
        y += 34;
        r.push_back({"拒绝", 650, y, 40, 24, 0.99});
        r.push_back({"同意", 750, y, 40, 24, 0.99});
      }
      y += 40;
    }
    r.push_back({"请输入消息", 450, 650, 400, 24, 0.99});
    return r;
  }

  void on_event(const fake::Event& e) {
    if (e.kind != fake::EventKind::button_up) return;
    const platform::Point p = platform::pointer_position();
    {
      std::lock_guard lk(mu_);
      ++clicks_;
      if (ENTRY.hit(p) && !list_open) {
        list_open = true;
        list_at_ = clock::now_epoch();
      }
      for (std::size_t i = 0; list_open && i < chats_.size(); ++i)
        if (row(i).hit(p)) {
          open_ = i;
          open_at_ = clock::now_epoch();
          chats_[i].badge = 0;
          chats_[i].dot = false;
          chats_[i].small_badge = false;
          ++opened_;
          if (risk_after_opening && opened_ >= *risk_after_opening) risk_ = true;
        }
    }
    paint();
  }

  // A recruiter writes again in conversation i; its row shows the badge 1,
  // or a small one.
  void recruiter_writes(std::size_t i, const std::string& text, bool small = false) {
    {
      std::lock_guard lk(mu_);
      chats_[i].bubbles.push_back({'r', text});
      if (small)
        chats_[i].small_badge = true;
      else
        chats_[i].badge = 1;
    }
    paint();
  }
  int clicks() {
    std::lock_guard lk(mu_);
    return clicks_;
  }
  // The rows whose zone was read on its own, in order, and the sizes of
  // those images.
  std::vector<std::size_t> zone_reads() {
    std::lock_guard lk(mu_);
    return zone_reads_;
  }
  std::vector<std::pair<int, int>> zone_sizes() {
    std::lock_guard lk(mu_);
    return zone_sizes_;
  }

  // Each row's avatar (a grey square in its unread zone, a grey of its own)
  // and its small badge (blue), in screen pixels.
  static constexpr int AVATAR_X = 25, AVATAR_DY = 15, AVATAR = 10;
  static constexpr int SMALL_BADGE_X = 50, SMALL_BADGE_DY = -4, SMALL_BADGE = 10;
  static std::uint8_t avatar_grey(std::size_t i) { return static_cast<std::uint8_t>(100 + 20 * i); }

 private:
  // Which row an enlarged zone is of (by its avatar's grey), and its badge
  // when it shows the blue one.
  ocr::OcrResult zone_ocr(const platform::Image& img) {
    std::lock_guard lk(mu_);
    zone_sizes_.push_back({img.width, img.height});
    bool blue = false;
    std::optional<std::size_t> row;
    for (std::size_t at = 0; at + 2 < img.rgb.size(); at += 3) {
      const int r = img.rgb[at], g = img.rgb[at + 1], b = img.rgb[at + 2];
      if (b > 200 && r < 60) blue = true;
      for (std::size_t i = 0; i < chats_.size() && !row; ++i)
        if (r == avatar_grey(i) && g == r && b == r) row = i;
    }
    zone_reads_.push_back(row.value_or(99));
    if (!blue) return {};
    return {{"5", 150, 20, 30, 30, 0.96}};
  }

  // The screen's pixels: black, each row's avatar in grey, each unread dot
  // in red, each small badge in blue.
  void paint() {
    platform::Image img = fake::solid_image(1100, 720, 0, 0, 0);
    auto square = [&img](int x0, int y0, int side, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
      for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side; ++x) {
          const std::size_t at = (static_cast<std::size_t>(y) * 1100 + x) * 3;
          img.rgb[at] = r, img.rgb[at + 1] = g, img.rgb[at + 2] = b;
        }
    };
    {
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; list_open && i < chats_.size(); ++i) {
        const std::uint8_t grey = avatar_grey(i);
        square(AVATAR_X, row(i).y + AVATAR_DY, AVATAR, grey, grey, grey);
        if (chats_[i].small_badge) square(SMALL_BADGE_X, row(i).y + SMALL_BADGE_DY, SMALL_BADGE, 40, 40, 230);
      }
      for (std::size_t i = 0; i < chats_.size(); ++i)
        if (chats_[i].dot)
          for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx)
              if (dx * dx + dy * dy <= 25) {
                const std::size_t at = (static_cast<std::size_t>(row(i).y + 4 + dy) * 1100 + 60 + dx) * 3;
                img.rgb[at] = 230, img.rgb[at + 1] = 40, img.rgb[at + 2] = 40;
              }
    }
    fake::set_screen_image(img);
  }

  std::mutex mu_;
  std::vector<Chat> chats_;
  std::optional<std::size_t> open_;
  double list_at_ = 0, open_at_ = 0;
  std::vector<std::size_t> zone_reads_;
  std::vector<std::pair<int, int>> zone_sizes_;
  bool risk_ = false;
  int clicks_ = 0, opened_ = 0;
};

// The reply step: an answer per newest message, or an exception.
struct Classifier {
  std::map<std::string, json> answers;
  std::vector<std::pair<std::string, json>> calls;
  json operator()(const std::string& text, const json& context) {
    calls.push_back({text, context});
    auto it = answers.find(text);
    if (it == answers.end()) return json{{"intent", "neutral"}, {"confidence", 60}, {"summary", "客气话"}};
    if (it->second.is_string()) throw std::runtime_error(it->second.get<std::string>());
    return it->second;
  }
};

json said(const char* intent, int confidence) {
  return json{{"intent", intent}, {"confidence", confidence}, {"summary", "摘要"}};
}

class ReplyDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    click_reliability::_set_click_breaker({});
    store_ = std::make_shared<history::Store>(dir_.path() / "history.db");
  }
  void TearDown() override { fake::set_event_hook(nullptr); }

  void use(MessageSite& site) {
    site_ = &site;
    fake::set_event_hook([&site](const fake::Event& e) { site.on_event(e); });
  }

  rd::Round round(const site_profile::Profile& profile = test::fake_site_profile(),
                  std::shared_ptr<rd::ZoneReads> zone_reads = nullptr) {
    rd::Deps d;
    d.ocr = [this](const platform::Image& img) { return site_->ocr(img); };
    d.classify = [this](const std::string& t, const json& c) { return classifier_(t, c); };
    d.store = store_;
    d.ocr_changes_only = false;  // the model's words change without its pixels
    d.zone_reads = std::move(zone_reads);
    return rd::ReplyDesk(d).run_round(profile);
  }

  // A job greeted with `opener`; its key.
  std::string greeted(const std::string& title, const std::string& description, const std::string& opener) {
    history::JobInfo j;
    j.site = "fakesite";
    j.title = title;
    j.salary = "20-30K";
    j.description = description;
    auto r = store_->begin_send(j);
    history::SendUpdate u;
    u.opener = opener;
    store_->advance(r.run_id, history::DRAFTED, u);
    store_->advance(r.run_id, history::SENT);
    return r.job_key;
  }

  test::TempDir dir_;
  clock::ManualClock clock_{1'760'000'000.0};
  clock::ScopedClock installed_ = clock_.install();
  rng::ScopedRandom random_{std::make_shared<test::LowRandom>()};
  std::shared_ptr<history::Store> store_;
  Classifier classifier_;
  MessageSite* site_ = nullptr;
};

std::vector<Chat> three_chats() {
  return {
      {"王女士", "澄湖证券科技", "C++开发工程师",
       {{'u', "您好，我做了五年交易系统"}, {'r', "你好，方便发一份简历吗"}}, 1, false},
      {"李先生", "青石网络", "Java开发工程师", {{'u', "您好，我对贵司的职位很感兴趣"}}, 0, false},
      {"赵经理", "远山物流", "运营专员",
       {{'r', "我们在招运营"}, {'u', "好的，我了解一下"}, {'r', "岗位已招满"}, {'r', "抱歉"}}, 2, false},
  };
}

TEST_F(ReplyDeskTest, ARoundReadsTheUnreadConversationsAndRecordsThemWithTheirJobs) {
  const std::string cpp = greeted("C++开发工程师", "澄湖证券科技招聘", "您好，我做了五年交易系统");
  MessageSite site(three_chats());
  use(site);
  classifier_.answers["你好，方便发一份简历吗"] = said("interested", 90);
  classifier_.answers["抱歉"] = said("rejected", 85);

  rd::Round r = round();
  EXPECT_EQ(r.outcome, "done") << r.reason;
  EXPECT_TRUE(site.list_open);  // reached through "消息"
  EXPECT_EQ(r.opened, 2);       // the one without a badge is left alone
  ASSERT_EQ(r.recorded.size(), 2u);
  // Nothing typed: only the pointer moved and clicked.
  for (const auto& e : fake::events())
    EXPECT_TRUE(e.kind == fake::EventKind::move_to || e.kind == fake::EventKind::button_down ||
                e.kind == fake::EventKind::button_up)
        << fake::describe(e);
  EXPECT_FALSE(desktop_owner::holder());

  auto stored = history::replies(*store_);
  ASSERT_EQ(stored.size(), 2u);
  std::map<std::string, ReplyEvent> by;
  for (const auto& e : stored) by[e.recruiter] = e;
  const ReplyEvent& wang = by["王女士"];
  EXPECT_EQ(wang.company, "澄湖证券科技");
  EXPECT_EQ(wang.title, "C++开发工程师");
  EXPECT_EQ(wang.text, "你好，方便发一份简历吗");  // the user's own bubble is not the recruiter's
  EXPECT_EQ(wang.intent, "interested");
  EXPECT_EQ(wang.confidence, 90.0);
  EXPECT_EQ(wang.job_key, cpp);
  EXPECT_EQ(wang.opener, "您好，我做了五年交易系统");
  EXPECT_GT(wang.run_id, 0);
  // Only what came after the user's last message; a job that was never
  // greeted is no match.
  const ReplyEvent& zhao = by["赵经理"];
  EXPECT_EQ(zhao.text, "岗位已招满\n抱歉");
  EXPECT_EQ(zhao.newest, "抱歉");
  EXPECT_EQ(zhao.intent, "rejected");
  EXPECT_EQ(zhao.job_key, "");
  EXPECT_EQ(zhao.opener, "");
  EXPECT_EQ(r.notes, (std::vector<std::string>{"赵经理（远山物流）：投递记录中没有对应的职位"}));
  // The reply step saw the conversation.
  ASSERT_EQ(classifier_.calls.size(), 2u);
  EXPECT_EQ(classifier_.calls[0].second["company"], "澄湖证券科技");
  EXPECT_EQ(classifier_.calls[0].second["opener"], "您好，我做了五年交易系统");
}

TEST_F(ReplyDeskTest, ASecondRoundFindsNothingNewUntilTheRecruiterWritesAgain) {
  greeted("C++开发工程师", "澄湖证券科技招聘", "开场白");
  MessageSite site(three_chats());
  use(site);
  ASSERT_EQ(round().recorded.size(), 2u);

  // The badges are gone: nothing is opened.
  const int clicks = site.clicks();
  rd::Round again = round();
  EXPECT_EQ(again.outcome, "done");
  EXPECT_EQ(again.opened, 0);
  EXPECT_TRUE(again.recorded.empty());
  EXPECT_EQ(site.clicks(), clicks);
  EXPECT_EQ(history::replies(*store_).size(), 2u);

  // A badge that comes back over what was read already records nothing.
  site.recruiter_writes(0, "");
  site.recruiter_writes(1, "下周二来面试吧");
  rd::Round third = round();
  EXPECT_EQ(third.opened, 2);
  EXPECT_EQ(third.known, 1);
  ASSERT_EQ(third.recorded.size(), 1u);
  EXPECT_EQ(third.recorded[0].recruiter, "李先生");
  EXPECT_EQ(third.recorded[0].text, "下周二来面试吧");
  EXPECT_EQ(history::replies(*store_).size(), 3u);
}

TEST_F(ReplyDeskTest, ARedDotMarksAnUnreadRowAndACardIsTheRecruitersMessage) {
  std::vector<Chat> chats = {
      {"周女士", "澄湖证券科技", "C++开发工程师", {{'u', "您好"}, {'c', "对方想要一份您的附件简历"}}, 0, true},
      {"孙先生", "青石网络", "测试工程师", {{'r', "你好"}}, 0, false},
  };
  MessageSite site(chats);
  use(site);
  rd::Round r = round();
  EXPECT_EQ(r.outcome, "done") << r.reason;
  ASSERT_EQ(r.recorded.size(), 1u);
  EXPECT_EQ(r.recorded[0].recruiter, "周女士");
  EXPECT_EQ(r.recorded[0].text, "对方想要一份您的附件简历");  // its buttons are not words of the recruiter
  EXPECT_EQ(r.recorded[0].card, history::CARD_RESUME_REQUEST);
}

TEST_F(ReplyDeskTest, AFailedClassificationIsRecordedAsSuchNeverAsAClass) {
  std::vector<Chat> chats = {
      {"王女士", "甲公司", "开发", {{'r', "回答是错误对象"}}, 1, false},
      {"李先生", "乙公司", "开发", {{'r', "回答抛出异常"}}, 1, false},
      {"赵经理", "丙公司", "开发", {{'r', "意图不认识"}}, 1, false},
      {"钱总", "丁公司", "开发", {{'r', "置信度超界"}}, 1, false},
  };
  classifier_.answers["回答是错误对象"] = json{{"error", "breaker_open"}, {"retry_after", 1}};
  classifier_.answers["回答抛出异常"] = "连接超时";
  classifier_.answers["意图不认识"] = json{{"intent", "maybe"}, {"confidence", 50}};
  classifier_.answers["置信度超界"] = json{{"intent", "interested"}, {"confidence", 300}};
  MessageSite site(chats);
  use(site);
  rd::Round r = round();
  ASSERT_EQ(r.recorded.size(), 4u);
  std::map<std::string, std::string> failures;
  for (const auto& e : history::replies(*store_)) {
    EXPECT_EQ(e.intent, "") << e.text;
    EXPECT_FALSE(e.confidence) << e.text;
    failures[e.text] = e.failure;
  }
  EXPECT_EQ(failures["回答是错误对象"], "回复分类失败：breaker_open");
  EXPECT_EQ(failures["回答抛出异常"], "回复分类失败：连接超时");
  EXPECT_EQ(failures["意图不认识"], "回复分类的回答中没有可识别的意图");
  EXPECT_EQ(failures["置信度超界"], "回复分类的回答中置信度无效");
}

TEST_F(ReplyDeskTest, TheRoundStopsAtOnceAtARiskOrAnUnexpectedScreen) {
  {
    SCOPED_TRACE("a check after the first conversation");
    MessageSite site(three_chats());
    site.risk_after_opening = 1;
    use(site);
    rd::Round r = round();
    EXPECT_EQ(r.outcome, "stopped");
    EXPECT_NE(r.reason.find("安全验证"), std::string::npos) << r.reason;
    EXPECT_TRUE(r.recorded.empty());  // the conversation under the check is not read
    EXPECT_TRUE(history::replies(*store_).empty());
    EXPECT_FALSE(desktop_owner::holder());
  }
  {
    SCOPED_TRACE("no way to the message list");
    fake::reset();
    fake::set_event_hook(nullptr);
    fake::set_screen_image(fake::solid_image(1100, 720, 0, 0, 0));
    struct Blank {
      ocr::OcrResult ocr() { return {{"某个别的网页", 100, 300, 200, 30, 0.99}}; }
    } blank;
    rd::Deps d;
    d.ocr = [&](const platform::Image&) { return blank.ocr(); };
    d.classify = [this](const std::string& t, const json& c) { return classifier_(t, c); };
    d.store = store_;
    rd::Round r = rd::ReplyDesk(d).run_round(test::fake_site_profile());
    EXPECT_EQ(r.outcome, "stopped");
    EXPECT_NE(r.reason.find("找不到“消息”入口"), std::string::npos) << r.reason;
    EXPECT_TRUE(fake::events().empty());  // nothing clicked
  }
  {
    SCOPED_TRACE("someone else holds the desktop");
    MessageSite site(three_chats());
    use(site);
    ASSERT_TRUE(desktop_owner::acquire("send_loop"));
    rd::Round r = round();
    desktop_owner::release("send_loop");
    EXPECT_EQ(r.outcome, "busy");
    EXPECT_EQ(site.clicks(), 0);
  }
  {
    SCOPED_TRACE("a profile without a message part");
    site_profile::Profile p = test::fake_site_profile();
    p.messages.reset();
    rd::Deps d;
    d.store = store_;
    EXPECT_EQ(rd::ReplyDesk(d).run_round(p).outcome, "unavailable");
  }
}

// A badge that the look at the whole screen cannot read is found in its
// row's zone, cut out and enlarged three times; a zone is read only when the
// look showed its row as read, and only when its pixels changed since the
// zone was last read.
TEST_F(ReplyDeskTest, ABadgeTooSmallForTheLookIsReadInItsZoneEnlargedOnlyWhenNeeded) {
  site_profile::Profile p = test::fake_site_profile();
  auto badges_only = std::make_shared<site_messages::Messages>(*p.messages);
  badges_only->by_dot = false;  // the unread rule of the profile: badges alone
  p.messages = badges_only;
  std::vector<Chat> chats = three_chats();
  chats[0].badge = 0, chats[0].small_badge = true;  // 王女士: a badge only the zone's read shows
  chats[1].badge = 0;                               // 李先生: read
  chats[2].badge = 2;                               // 赵经理: a badge the look reads
  MessageSite site(chats);
  use(site);
  auto zones = std::make_shared<rd::ZoneReads>();

  rd::Round r = round(p, zones);
  EXPECT_EQ(r.outcome, "done") << r.reason;
  EXPECT_EQ(r.opened, 2);
  std::set<std::string> recorded;
  for (const auto& e : r.recorded) recorded.insert(e.recruiter);
  EXPECT_EQ(recorded, (std::set<std::string>{"王女士", "赵经理"}));
  // The list's first look: 王女士's and 李先生's zones, not 赵经理's (its
  // badge was read). Once 王女士's is open, her zone changed (the badge
  // went); once 赵经理's is, his zone is read for the first time.
  EXPECT_EQ(site.zone_reads(), (std::vector<std::size_t>{0, 1, 0, 2}));
  const auto L = p.messages->list.pixels(1100, 720);
  const int zone_w = static_cast<int>(p.messages->zone_right * L.w) + 1;
  for (const auto& [w, h] : site.zone_sizes()) {
    EXPECT_EQ(w, 3 * zone_w);
    EXPECT_EQ(h % 3, 0);
    EXPECT_GT(h, 3 * 40);  // a whole row, not a strip of it
  }

  // Nothing new: the zones show what they showed, and none is read again.
  rd::Round again = round(p, zones);
  EXPECT_EQ(again.opened, 0);
  EXPECT_EQ(site.zone_reads().size(), 4u);

  // 李先生's small badge shows: his zone is read, and his row opened.
  site.recruiter_writes(1, "下周二来面试吧", true);
  rd::Round third = round(p, zones);
  EXPECT_EQ(third.opened, 1);
  ASSERT_EQ(third.recorded.size(), 1u);
  EXPECT_EQ(third.recorded[0].recruiter, "李先生");
  EXPECT_EQ(site.zone_reads().size(), 5u);
}

// A page that loads slowly is waited for, up to the profile's bound (10 s on
// the tests' site), looking once a second; a check stops at once.
TEST_F(ReplyDeskTest, ASlowPageIsWaitedForUpToItsBoundAndACheckStopsAtOnce) {
  struct Case {
    const char* name;
    double list_delay, conversation_delay;
    bool check;
    const char* outcome;
    const char* reason;  // words of it; "" for none
    int opened;
    double min_waited, max_waited;  // s of the clock over the whole round
  };
  const Case cases[] = {
      {"the list after 6 s", 6, 0, false, "done", "", 2, 6, 12},
      {"each conversation after 6 s", 0, 6, false, "done", "", 2, 12, 20},
      {"a list that never comes", 1e9, 0, false, "stopped", "等了 10 秒，屏幕上仍没有消息列表", 0, 10, 14},
      {"a conversation that never comes", 0, 1e9, false, "stopped", "等了 10 秒，屏幕上仍没有会话（“请输入消息”）", 0,
       10, 14},
      {"a check while the list loads", 1e9, 0, true, "stopped", "安全验证", 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<history::Store>(dir_.path() / (std::string(c.name) + ".db"));
    MessageSite site(three_chats());
    site.list_delay = c.list_delay;
    site.conversation_delay = c.conversation_delay;
    site.check_while_loading = c.check;
    use(site);
    const double start = clock_.now();
    rd::Round r = round();
    const double waited = clock_.now() - start;
    EXPECT_EQ(r.outcome, c.outcome) << r.reason;
    if (*c.reason) EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    else EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.opened, c.opened);
    EXPECT_GE(waited, c.min_waited);
    EXPECT_LE(waited, c.max_waited);
    EXPECT_EQ(history::replies(*store_).size(), std::string(c.outcome) == "done" ? 2u : 0u);
    EXPECT_FALSE(desktop_owner::holder());
    fake::set_event_hook(nullptr);
  }
}

TEST_F(ReplyDeskTest, AHeaderThatDoesNotReadIsPassedOver) {
  MessageSite site(three_chats());
  site.header_unreadable = true;
  use(site);
  rd::Round r = round();
  EXPECT_EQ(r.outcome, "done");
  EXPECT_EQ(r.opened, 2);
  EXPECT_TRUE(r.recorded.empty());
  EXPECT_EQ(r.notes.size(), 2u);
  EXPECT_TRUE(classifier_.calls.empty());
}

// ------------------------------------------------------------ reading

TEST(MessageScreen, RowsBadgesAndDots) {
  const site_profile::Profile p = test::fake_site_profile();
  const auto& m = *p.messages;
  site_screen::Look l;
  l.w = 1100;
  l.h = 720;
  l.items = {
      {"全部消息", 20, 95, 120, 24, 0.99},
      {"10:30", 340, 130, 50, 20, 0.99}, {"王女士 澄湖证券科技", 90, 130, 200, 22, 0.99},
      {"3", 50, 124, 18, 18, 0.97},  // a badge in the zone
      {"10:31", 340, 200, 50, 20, 0.99}, {"李先生 青石网络", 90, 200, 200, 22, 0.99},
      {"12", 300, 228, 18, 18, 0.97},  // a number outside the zone is no badge
      {"10:32", 340, 270, 50, 20, 0.99}, {"赵经理 远山物流", 90, 270, 200, 22, 0.99},
      {"99+", 48, 264, 24, 18, 0.97},
  };
  platform::Image list = fake::solid_image(418, 634, 255, 255, 255);
  auto disc = [&](int cx, int cy, int radius, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx)
        if (dx * dx + dy * dy <= radius * radius) {
          const std::size_t at = (static_cast<std::size_t>(cy + dy) * 418 + cx + dx) * 3;
          list.rgb[at] = r, list.rgb[at + 1] = g, list.rgb[at + 2] = b;
        }
  };
  disc(60, 200 - 86 + 4, 5, 230, 40, 40);  // a red dot beside the second row (the list starts at y 86)
  disc(60, 270 - 86 + 4, 14 * 3, 230, 40, 40);  // a red blob too big for a dot (an avatar)

  const auto rows = message_screen::rows(m, l, &list);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].badge, 3);
  EXPECT_FALSE(rows[0].dot);
  EXPECT_EQ(rows[1].badge, 0);
  EXPECT_TRUE(rows[1].dot);
  EXPECT_EQ(rows[2].badge, 99);
  EXPECT_FALSE(rows[2].dot);
  EXPECT_EQ(rows[0].key, "王女士澄湖证券科技");
  EXPECT_EQ(rows[1].key, "李先生青石网络12");
  EXPECT_EQ(rows[0].y, 130 + 11);  // its name line is what gets clicked
  // Without a capture no dot is seen; without anchors there are no rows.
  EXPECT_FALSE(message_screen::rows(m, l, nullptr)[1].unread());
  site_screen::Look empty{{{"全部消息", 20, 95, 120, 24, 0.99}}, 1100, 720};
  EXPECT_TRUE(message_screen::rows(m, empty, &list).empty());
}

TEST(MessageScreen, TheRecruitersSideAndTheUsersLastMessage) {
  site_profile::Profile p = test::fake_site_profile();
  site_screen::Look l;
  l.w = 1100;
  l.h = 720;
  l.items = {
      {"在吗", 430, 170, 100, 24, 0.98},                // the recruiter, before the user answered
      {"我在的", 900, 210, 180, 24, 0.98},             // the user
      {"昨天 18:02", 700, 250, 100, 20, 0.98},         // a time in the middle
      {"我们这个岗位需要三年以上经验，", 430, 290, 300, 24, 0.98},
      {"您看可以吗", 430, 318, 300, 24, 0.98},          // the same bubble's next line
      {"另外期望薪资多少", 430, 380, 300, 24, 0.98},    // a bubble of its own
  };
  auto got = message_screen::recruiter_messages(*p.messages, l);
  EXPECT_EQ(got.messages,
            (std::vector<std::string>{"我们这个岗位需要三年以上经验，您看可以吗", "另外期望薪资多少"}));
  EXPECT_EQ(got.card, "");
  // The recruiter on the right: the sides turn round, and the user wrote last.
  auto right = std::make_shared<site_messages::Messages>(*p.messages);
  right->recruiter_side = site_messages::Side::right;
  EXPECT_TRUE(message_screen::recruiter_messages(*right, l).messages.empty());
  l.items.push_back({"可以", 1000, 420, 80, 24, 0.98});
  EXPECT_EQ(message_screen::recruiter_messages(*right, l).messages, (std::vector<std::string>{"可以"}));
}

// The header as OCR boxes it on a real screen: the three words of one line
// a pixel or two apart in height, and a line below.
TEST(MessageScreen, TheHeaderIsReadLineByLineLeftToRight) {
  const site_profile::Profile p = test::fake_site_profile();
  site_screen::Look l;
  l.w = 1100;
  l.h = 720;
  l.items = {
      {"后端开发工程师", 720, 99, 146, 30, 0.99},
      {"澄湖证券科技", 560, 99, 126, 30, 0.99},
      {"王女士", 460, 100, 67, 28, 0.99},
  };
  auto h = message_screen::header(*p.messages, l);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->recruiter, "王女士");
  EXPECT_EQ(h->company, "澄湖证券科技");
  EXPECT_EQ(h->title, "后端开发工程师");
  // Two lines stay two lines, the upper one first.
  l.items = {{"后端开发工程师", 460, 130, 146, 24, 0.99}, {"澄湖证券科技", 600, 100, 126, 24, 0.99},
             {"王女士", 460, 101, 67, 24, 0.99}};
  h = message_screen::header(*p.messages, l);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->recruiter, "王女士");
  EXPECT_EQ(h->title, "后端开发工程师");
}

TEST(ReplySchedule, RoundsComeEveryIntervalWhileOnAndNeverOverAnotherOwner) {
  rd::Schedule s(1800);
  int rounds = 0;
  std::string outcome = "done";
  auto round = [&] {
    ++rounds;
    rd::Round r;
    r.outcome = outcome;
    r.reason = outcome == "stopped" ? "网站要求登录" : "";
    return r;
  };
  EXPECT_FALSE(s.tick(1000, round));  // off
  s.switch_on(1000);
  EXPECT_TRUE(s.tick(1000, round));  // at once
  EXPECT_FALSE(s.tick(2799, round));
  ASSERT_TRUE(desktop_owner::acquire("send_loop"));
  EXPECT_FALSE(s.tick(2800, round));  // the send loop holds the desktop
  desktop_owner::release("send_loop");
  EXPECT_TRUE(s.tick(2900, round));  // the next tick after it let go
  EXPECT_EQ(s.next_due(), 4700);
  EXPECT_EQ(rounds, 2);
  // A round that stopped switches the desk off until the user switches it on.
  outcome = "stopped";
  EXPECT_TRUE(s.tick(4700, round));
  EXPECT_FALSE(s.on());
  EXPECT_EQ(s.off_reason(), "网站要求登录");
  EXPECT_FALSE(s.tick(99999, round));
  EXPECT_EQ(rounds, 3);
}

}  // namespace
}  // namespace tarvelo
