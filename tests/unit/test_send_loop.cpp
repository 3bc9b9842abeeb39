// The send loop's state machine on the in-memory desktop: a small recruiting
// site modelled over the fake platform's input events answers the loop's
// clicks, keys and captures, while the clock, the sleeper and the random
// source are injected (no real waits for human pacing).
#include "core/send_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "core/click_reliability.h"
#include "core/history.h"
#include "core/scheduler.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fake = platform::fake;
namespace sl = send_loop;
using ocr::OcrItem;

// Every draw at a fixed point: the low end of a range, window offsets of 0
// (the windows start at their nominal minute), no extra pauses.
class FixedRandom : public rng::Source {
 public:
  // The low end keeps the paced pauses as short as their ranges allow, and the same on every run.
  double uniform(double a, double b) override { return std::min(a, b); }
  std::int64_t integer(std::int64_t a, std::int64_t b) override {
    if (a == -scheduler::START_OFFSET_MINUTES && b == scheduler::START_OFFSET_MINUTES) return 0;
    // 0 when the range holds it, otherwise the lower end: (-2, 5) gives 0 and (3, 8) gives 3.
    return a <= 0 && b >= 0 ? 0 : a;
  }
  // Close to 1, so a step taken with a small chance is not taken; the scheduler's browsing, for
  // one, needs a draw below 0.1.
  double unit() override { return 0.99; }
  double gauss(double mu, double) override { return mu; }
  std::size_t choice(std::size_t) override { return 0; }
};

json test_profile_json() {
  return json::parse(R"({
    "format": 1, "site": "unit", "name": "测试网站",
    "regions": {"list": {"left": 0, "top": 0, "right": 0.4, "bottom": 1},
                "detail": {"left": 0.4, "top": 0, "right": 1, "bottom": 1},
                "chat": {"left": 0.4, "top": 0, "right": 1, "bottom": 1}},
    "card": {"pattern": "\\d+-\\d+K", "list_scrolls": 2},
    "chat_button": ["立即沟通"], "contacted": ["继续沟通"], "chat_input": ["请输入消息"],
    "send_button": ["发送"], "send_by": "button",
    "daily_limit": ["今日沟通已达上限"], "login": ["扫码登录"], "login_exact": ["登录"],
    "risk": ["安全验证", "拖动滑块", "操作频繁"], "chat_input_timeout": 3, "confirm_timeout": 3
  })");
}

// Goes through the real parser, so the tests run on a profile that has passed the checks a profile
// file gets.
site_profile::Profile test_profile() { return site_profile::parse(test_profile_json(), "unit", "unit.json"); }

// The site: a list of cards on the left, the open job on the right with its
// chat button; the chat's input, its send button and the sent bubbles.
struct Job {
  std::string title;
  bool contacted = false;
  std::string company = "星河科技"; // a line of its own below the title and salary ("" : none)
  std::string salary = "20-30K";
};

struct Box {
  int x, y, w, h;
  // All four edges count as inside.
  bool hit(platform::Point p) const { return p.x >= x && p.x <= x + w && p.y >= y && p.y <= y + h; }
};

class FakeSite {
 public:
  explicit FakeSite(std::vector<Job> jobs) : jobs_(std::move(jobs)) {}

  // Variants.
  bool captcha_on_chat = false;     // a slider check instead of the chat
  bool daily_limit = false;         // the site's limit notice shows
  int drop_char = -1;               // the input loses the n-th typed character
  bool send_ignored = false;        // the send button does nothing
  int slow_open = 0;                // looks for which a clicked job's page still shows the one before
  int ox = 0, oy = 0;               // where the browser's window stands on the screen
  std::string notice_after_send;    // a notice the site shows right after the first send
  ocr::OcrResult elsewhere;         // text of other windows, in screen pixels
  std::function<void(const fake::Event&)> extra;  // runs after each event

  bool title_above = false;         // the title on a line of its own above the salary
  bool copy_whole_page = false;     // the reading copies the list's cards before the job's text
  int reading_scrolls = 0;          // notches the reading scrolls the detail down
  int sliding = 0;                  // looks for which the list still slides up, 40 px per look

  int pitch() const { return title_above ? 110 : 80; }
  Box card(std::size_t i) const { return {40, 100 + (slide_ % 5) * 40 + static_cast<int>(i) * pitch(), 240, 24}; }
  Box salary(std::size_t i) const {
    return title_above ? Box{40, 130 + (slide_ % 5) * 40 + static_cast<int>(i) * pitch(), 120, 24}
                       : Box{300, 100 + (slide_ % 5) * 40 + static_cast<int>(i) * pitch(), 80, 24};
  }
  Box company(std::size_t i) const { return {40, salary(i).y + 28, 200, 22}; }
  static constexpr Box CHAT_BUTTON{1000, 100, 100, 30};
  static constexpr Box INPUT{600, 700, 400, 24};
  static constexpr Box SEND{1150, 700, 60, 30};

  std::string url(std::size_t i) const { return "https://jobs.example.invalid/job/" + std::to_string(i + 1); }
  // The title comes first because Ai picks its answer by finding a title in this text, and the
  // number keeps the descriptions of different jobs apart.
  std::string jd(std::size_t i) const { return jobs_[i].title + "\n职位描述：负责核心系统\n职位编号 J" + std::to_string(i + 1); }

  ocr::OcrResult ocr() {
    std::lock_guard lk(mu_);
    ocr::OcrResult r;
    ++looks_;
    if (next_open_ && stale_-- <= 0) open_ = next_open_, next_open_.reset();
    // The list moves on between two looks: what one look shows has gone by the next.
    struct Slide {
      int& n;
      ~Slide() {
        if (n > 0) --n;
      }
    } slide{slide_};
    if (sliding > 0 && looks_ == 1) slide_ = sliding;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      auto c = card(i), s = salary(i);
      r.push_back({jobs_[i].title, c.x, c.y, c.w, c.h, 0.99});
      r.push_back({jobs_[i].salary, s.x, s.y, s.w, s.h, 0.99});
      if (!jobs_[i].company.empty()) {
        auto k = company(i);
        r.push_back({jobs_[i].company, k.x, k.y, k.w, k.h, 0.99});
      }
    }
    if (daily_limit) r.push_back({"今日沟通已达上限，明天再来", 500, 400, 300, 30, 0.99});
    if (notice_) r.push_back({notice_after_send, 700, 400, 300, 30, 0.99});
    if (captcha) r.push_back({"请完成安全验证：拖动滑块", 500, 400, 300, 30, 0.99});
    if (open_ && detail_offset_ > 0) {
      // Scrolled down: the job's head and its chat are out of view.
      r.push_back({"岗位职责第 " + std::to_string(detail_offset_) + " 段", 600, 300, 300, 24, 0.99});
    } else if (open_) {
      r.push_back({jobs_[*open_].title, 600, 100, 300, 30, 0.99});
      if (!chat_) r.push_back({"职位描述", 600, 160, 120, 26, 0.99});
      r.push_back({jobs_[*open_].contacted ? "继续沟通" : "立即沟通", CHAT_BUTTON.x, CHAT_BUTTON.y, CHAT_BUTTON.w,
                   CHAT_BUTTON.h, 0.99});
      if (chat_) {
        int k = 0;
        for (const auto& [job, text] : sent_)
          if (job == *open_) r.push_back({text, 700, 300 + 40 * k++, 400, 24, 0.98});
        r.push_back({input_.empty() ? "请输入消息" : input_, INPUT.x, INPUT.y, INPUT.w, INPUT.h, 0.99});
        r.push_back({"发送", SEND.x, SEND.y, SEND.w, SEND.h, 0.99});
      }
    }
    for (auto& b : r) b.x += ox, b.y += oy;
    r.insert(r.end(), elsewhere.begin(), elsewhere.end());
    return r;
  }

  std::string read_jd() {
    std::lock_guard lk(mu_);
    if (next_open_) open_ = next_open_, next_open_.reset();
    ++readings_;
    if (!open_) return "";
    if (!copy_whole_page) return jd(*open_);
    std::string page = "职位列表\n";
    for (std::size_t i = 0; i < jobs_.size(); ++i) page += jobs_[i].title + "\n" + jobs_[i].salary + "\n";
    return page + "立即沟通\n职位描述\n" + jd(*open_) + "\n";
  }

  void on_event(const fake::Event& e) {
    {
      std::lock_guard lk(mu_);
      handle(e);
    }
    // Called after the lock is released: the tests' callbacks ask typed_chars(), which takes the
    // same mutex, and that mutex cannot be locked twice by one thread.
    if (extra) extra(e);
  }

  std::vector<std::pair<std::size_t, std::string>> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int typed_chars() const {
    std::lock_guard lk(mu_);
    return typed_;
  }
  int chat_clicks() const {
    std::lock_guard lk(mu_);
    return chat_clicks_;
  }
  int opened() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  void set_captcha(bool on) {
    std::lock_guard lk(mu_);
    captcha = on;
  }
  void clear_notice() {
    std::lock_guard lk(mu_);
    notice_ = false;
  }

 private:
  // One call is one typed character, however many bytes it has. Text goes into the input only when
  // it has the focus and the address bar does not, and it replaces a selection as in a real text
  // field.
  void type(const std::string& cp) {
    if (!input_focus_ || omnibox_) return;
    if (selected_) input_.clear(), selected_ = false;
    // Counted before the drop, so a lost character still counts as typed.
    ++typed_;
    if (drop_char >= 0 && typed_ == drop_char + 1) return;
    input_ += cp;
  }

  void send_now() {
    if (!chat_ || input_.empty() || send_ignored) return;
    sent_.push_back({*open_, input_});
    input_.clear();
    if (!notice_after_send.empty() && sent_.size() == 1) notice_ = true;
  }

  void handle(const fake::Event& e) {
    using K = fake::EventKind;
    const platform::Point at = platform::pointer_position();
    const platform::Point p{at.x - ox, at.y - oy};
    if (e.kind == K::wheel && open_ && p.x >= 512) {
      detail_offset_ = std::max(0, detail_offset_ - e.direction);
      return;
    }
    if (e.kind == K::button_down) {
      input_focus_ = omnibox_ = false;
      for (std::size_t i = 0; i < jobs_.size(); ++i)
        if (card(i).hit(p)) {
          if (slow_open > 0 && open_) next_open_ = i, stale_ = slow_open;
          else open_ = i;
          detail_offset_ = 0;
          chat_ = false, input_.clear(), ++opens_;
          return;
        }
      if (open_ && CHAT_BUTTON.hit(p)) {
        ++chat_clicks_;
        if (captcha_on_chat) captcha = true;
        else if (!jobs_[*open_].contacted) chat_ = true;
        return;
      }
      if (chat_ && INPUT.hit(p)) input_focus_ = true;
      if (chat_ && SEND.hit(p)) send_now();
      return;
    }
    if (e.kind == K::key_down && e.text == "ctrl") ctrl_ = true;
    if (e.kind == K::key_up && e.text == "ctrl") ctrl_ = false;
    if (e.kind == K::key_down && ctrl_) {
      if (e.text == "l") omnibox_ = true;
      if (e.text == "a" && input_focus_) selected_ = true;
      if (e.text == "c") {
        if (omnibox_) fake::set_clipboard(open_ ? url(*open_) : "https://jobs.example.invalid/list");
        else if (input_focus_) fake::set_clipboard(selected_ ? input_ : "");
        else if (open_) fake::set_clipboard(jd(*open_));
      }
      return;
    }
    if (e.kind == K::key_press) {
      if (e.text == "esc") omnibox_ = false;
      else if (e.text == "backspace" && input_focus_) {
        if (selected_) input_.clear(), selected_ = false;
        else if (!input_.empty()) input_.pop_back();
      } else if (e.text == "end") selected_ = false;
      else if (e.text == "enter" && input_focus_) send_now();
      else if (e.text.size() == 1) type(e.text);
      return;
    }
    if (e.kind == K::type_text) type(e.text);
  }

  mutable std::mutex mu_;
  std::vector<Job> jobs_;
  bool captcha = false, notice_ = false;
  std::optional<std::size_t> open_, next_open_;
  int stale_ = 0;
  int detail_offset_ = 0;  // notches the detail is scrolled down
  int slide_ = 0;          // looks until the list stands still
  bool chat_ = false, input_focus_ = false, omnibox_ = false, ctrl_ = false, selected_ = false;
  std::string input_;
  std::vector<std::pair<std::size_t, std::string>> sent_;
  int typed_ = 0, chat_clicks_ = 0, opens_ = 0, looks_ = 0, readings_ = 0;
};

// What the AI answers for each job, by its title.
struct Ai {
  std::map<std::string, json> answers;
  int calls = 0;
  std::vector<std::string> given;  // the job texts, in order
  std::mutex mu;
  json operator()(const std::string& jd) {
    std::lock_guard lk(mu);
    ++calls;
    given.push_back(jd);
    for (const auto& [title, a] : answers)
      if (jd.find(title) != std::string::npos) {
        if (a.is_string()) throw std::runtime_error(a.get<std::string>());
        return a;
      }
    return json{{"skip", true}, {"reason", "P1未通过"}};
  }
};

// A passing answer. The default score of 80 lies above the minimum of 60 that opts() sets; tests
// of the minimum pass a lower one.
json go(const std::string& opener, int score = 80) {
  return json{{"skip", false}, {"opener", opener}, {"jd", json::object()}, {"bridge", {{"match_score", score}}}};
}

// What the site received: each message with the place of its card in the list.
using Sent = std::vector<std::pair<std::size_t, std::string>>;

// The two jobs most cases run over; with both_pass() the AI passes each with
// its own opener, and BOTH_SENT is what the site then receives.
const std::vector<Job> TWO_JOBS = {{"后端工程师"}, {"前端工程师"}};
const Sent BOTH_SENT = {{0, "您好，后端"}, {1, "您好，前端"}};

// Always on 21 December 2026 in local time, so only the hour matters to the tests. Needs TZ, which
// SetUp sets.
double at(int h, int m, int s = 0) { return clock::local_to_epoch(2026, 12, 21, h, m, s); }

class SendLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("TZ", "Asia/Shanghai");
    platform::set_env("TARVELO_APP_DIR", dir_.str());
    fake::reset();
    fake::set_screen_size(1280, 800);
    window_ = site_window();
    fake::set_focused_window(window_);
    click_reliability::_set_click_breaker({});
    files::remove_file(dir_.path() / scheduler::COUNTER_PATH);
    clock_.set(at(9, 15));
  }
  void TearDown() override {
    loop_.reset();
    fake::set_event_hook(nullptr);
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
  }

  void both_pass() { ai_.answers = {{"后端工程师", go("您好，后端")}, {"前端工程师", go("您好，前端")}}; }

  // Keeps a pointer and a reference to a site owned by the test, so the site must live until the
  // loop that uses it is done. The loop's callbacks look up site_ at each call and so follow a
  // change of site.
  void use(FakeSite& site) {
    site_ = &site;
    fake::set_event_hook([&site](const fake::Event& e) { site.on_event(e); });
  }

  sl::SendLoop& make_loop() {
    sl::Deps d;
    // The site's boxes in the pixels of the capture of its window.
    d.ocr = [this](const platform::Image&) {
      ocr::OcrResult r = site_->ocr();
      for (auto& b : r) b.x -= std::max(0, window_.x), b.y -= std::max(0, window_.y);
      return r;
    };
    // The reading scrolls with the pointer where the loop left it (over the detail).
    d.read_jd = [this](const std::string&) {
      for (int i = 0; i < site_->reading_scrolls; ++i) platform::wheel_notch(-1);
      return site_->read_jd();
    };
    d.process_job = [this](const std::string& jd, const std::string&, const json&) { return ai_(jd); };
    d.resume = [] { return std::string("我的简历"); };
    d.ai_available = [] { return true; };
    d.store = store_;
    d.ocr_changes_only = false;  // the fake screen never changes; the site model does
    d.notify = [this](const std::string& title, const std::string& msg) {
      std::lock_guard lk(mu_);
      notices_.push_back(title + "：" + msg);
    };
    loop_ = std::make_unique<sl::SendLoop>(d);
    return *loop_;
  }

  // Runs to its end (or to the state `until`) and gives the status.
  sl::Status run(sl::Options o, const std::string& until = "") {
    // Takes the loop that is there, so a test may call make_loop() beforehand to keep a reference
    // to it. For a loop with nothing in memory, reset loop_ before the call.
    auto& loop = loop_ ? *loop_ : make_loop();
    loop.start(test_profile(), o);
    auto done = [&](const sl::Status& s) {
      // Without `until`, both "finished" and "stopped" end the wait, so the test has to check
      // which one it was.
      return until.empty() ? (s.state == "finished" || s.state == "stopped") : s.state == until;
    };
    EXPECT_TRUE(loop.wait_for(done, 20)) << "the loop did not reach " << (until.empty() ? "its end" : until)
                                         << ", it is " << loop.status().to_json().dump();
    // Joined only after a full run; with `until` the loop is still alive, and the test has to
    // carry it on or stop it.
    if (until.empty()) loop.join();
    return loop.status();
  }

  // The last state of each job, by card title.
  std::map<std::string, std::string> last_states() {
    std::map<std::string, std::string> m;
    // Entries come in the order they were recorded, so a later state of the same title replaces
    // the earlier one.
    for (const auto& e : store_->entries()) m[e.title] = e.state;
    return m;
  }
  std::vector<std::string> states_of(const std::string& title) {
    std::vector<std::string> v;
    for (const auto& e : store_->entries())
      if (e.title == title) v.push_back(e.state);
    return v;
  }
  std::int64_t count() { return scheduler::count_today(); }

  test::TempDir dir_;
  clock::ManualClock clock_;
  clock::ScopedClock installed_ = clock_.install();
  rng::ScopedRandom random_{std::make_shared<FixedRandom>()};
  std::shared_ptr<sl::MemoryJobStore> store_ = std::make_shared<sl::MemoryJobStore>();
  Ai ai_;
  FakeSite* site_ = nullptr;
  std::unique_ptr<sl::SendLoop> loop_;
  std::mutex mu_;
  std::vector<std::string> notices_;
  platform::FocusedWindow window_;

  // The browser showing the site, over the whole screen.
  static platform::FocusedWindow site_window() {
    platform::FocusedWindow w;
    w.id = 0x2a00007;
    w.title = "职位列表 - Chromium";
    w.app = "chromium";
    w.width = 1280;
    w.height = 800;
    return w;
  }
};

sl::Options opts(sl::Mode m, int max_jobs = 20, int min_score = 60) { return sl::Options{m, max_jobs, min_score}; }

TEST_F(SendLoopTest, AutoGreetsEachPassingJobOnceWithItsOwnOpenerAndRecordsEveryJob) {
  FakeSite site({{"后端工程师"}, {"前端工程师"}, {"算法工程师"}, {"测试工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好，我做了五年后端开发")},
                 {"前端工程师", go("您好，我熟悉 React 与 TypeScript")},
                 {"算法工程师", go("您好，我做过推荐系统")},
                 {"测试工程师", json{{"skip", true}, {"reason", "技能不匹配"}}}};
  sl::Status s = run(opts(sl::Mode::auto_send));

  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(s.reason, "列表里没有新的职位了");
  EXPECT_EQ(site.sent(), (Sent{{0, "您好，我做了五年后端开发"}, {1, "您好，我熟悉 React 与 TypeScript"}, {2, "您好，我做过推荐系统"}}));
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(s.sent, 3);
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(last_states(), (std::map<std::string, std::string>{
                               {"后端工程师", "sent"}, {"前端工程师", "sent"},
                               {"算法工程师", "sent"}, {"测试工程师", "skipped"}}));
  // Each step recorded in order; "verified" stands before the press.
  EXPECT_EQ(states_of("后端工程师"),
            (std::vector<std::string>{"found", "read", "scored", "drafted", "typed", "verified", "sent"}));
  EXPECT_EQ(states_of("测试工程师"), (std::vector<std::string>{"found", "read", "skipped"}));
  for (const auto& e : store_->entries())
    if (e.state == "sent") {
      EXPECT_EQ(e.url.rfind("https://jobs.example.invalid/job/", 0), 0u) << e.url;
    }

  // A second run knows every card: nothing opened, nothing sent.
  int opened_before = site.opened();
  loop_.reset();
  s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished");
  EXPECT_EQ(site.opened(), opened_before);
  EXPECT_EQ(site.sent().size(), 3u);
  EXPECT_EQ(count(), 3);
}

// One job each, with what happens and what must be recorded.
TEST_F(SendLoopTest, JobOutcomesTable) {
  struct Case {
    const char* name;
    Job job;
    json ai;  // a text: the AI step raises it
    std::function<void(FakeSite&)> variant;
    const char* final_state;
    const char* reason_part;
    std::size_t sent;
    std::int64_t counted;
    bool typed;
  };
  const std::vector<Case> cases = {
      {"already contacted", {"产品经理", true}, go("您好"), nullptr, "skipped", "继续沟通", 0, 0, false},
      {"score below the minimum", {"产品经理"}, go("您好", 40), nullptr, "skipped", "匹配分 40 低于 60", 0, 0, false},
      {"no score at all", {"产品经理"}, json{{"skip", false}, {"opener", "您好"}, {"bridge", json::object()}}, nullptr,
       "skipped", "没有给出匹配分", 0, 0, false},
      {"the pipeline skips", {"产品经理"}, json{{"skip", true}, {"reason", "经验要求不符"}, {"step", "P1"}}, nullptr,
       "skipped", "经验要求不符", 0, 0, false},
      {"an opener that never passed its checks is not sent", {"产品经理"},
       json{{"error", "开场白连续三次没有通过检查"}, {"failure", "checks"}, {"step", "P5"}, {"draft", "您好"}}, nullptr,
       "failed", "开场白连续三次没有通过检查", 0, 0, false},
      {"an AI failure fails closed", {"产品经理"}, json("provider down"), nullptr, "failed", "AI 出错", 0, 0, false},
      {"an AI step error is no decision", {"产品经理"},
       json{{"error", "解析职位描述失败：DeepSeek 拒绝了 API 密钥（HTTP 401）"}, {"failure", "error"}, {"step", "P2"}},
       nullptr, "failed", "解析职位描述失败：DeepSeek 拒绝了 API 密钥", 0, 0, false},
      {"an empty opener is never sent", {"产品经理"}, go(""), nullptr, "skipped", "开场白", 0, 0, false},
      {"a dropped character fails before sending", {"产品经理"}, go("您好，我想了解这个职位"),
       [](FakeSite& s) { s.drop_char = 3; }, "failed", "不一致", 0, 0, true},
      {"an unconfirmed send counts as sent", {"产品经理"}, go("您好，我想了解这个职位"),
       [](FakeSite& s) { s.send_ignored = true; }, "unknown", "没能在屏幕上确认", 0, 1, true},
      {"line breaks in an opener become spaces", {"产品经理"}, go("您好\n我想了解"), nullptr, "sent", "", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    loop_.reset();
    FakeSite site({c.job});
    if (c.variant) c.variant(site);
    use(site);
    ai_.answers = {{c.job.title, c.ai}};
    sl::Status s = run(opts(sl::Mode::auto_send));
    EXPECT_EQ(s.state, "finished") << s.reason;
    auto entries = store_->entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().state, c.final_state);
    EXPECT_NE(entries.back().reason.find(c.reason_part), std::string::npos) << entries.back().reason;
    EXPECT_EQ(site.sent().size(), c.sent);
    EXPECT_EQ(count(), c.counted);
    EXPECT_EQ(site.typed_chars() > 0, c.typed);
    if (c.sent) {
      EXPECT_EQ(site.sent()[0].second, "您好 我想了解");
    }
    // Nothing the loop left behind lies in the input.
    for (const auto& e : fake::events())
      EXPECT_FALSE(e.kind == fake::EventKind::key_press && e.text == "enter");
    // A second run never retries a settled job, nor one that counted as sent.
    if (std::string(c.final_state) != "failed") {
      loop_.reset();
      const int opens = site.opened();
      run(opts(sl::Mode::auto_send));
      EXPECT_EQ(site.opened(), opens);
    }
    TearDown();
  }
}

// Another program's window takes the focus at some moment of a greeting:
// from then on nothing is pressed, nothing cleared, and the run holds and
// says why; the record says what was typed into the site.
TEST_F(SendLoopTest, FocusLeavingTheSitesWindowStopsEveryKeyAndClickAtOnce) {
  using K = fake::EventKind;
  const std::string opener = "您好，我做了五年后端开发";
  struct Case {
    const char* name;
    int drop_char;  // the site's input loses this typed character (-1: none)
    // Whether the focus leaves at this event, given the type_text events so far.
    std::function<bool(const fake::Event&, int typed)> when;
    const char* record_part;  // in the job's last record ("" : the job is left as it was)
  };
  const std::vector<Case> cases = {
      {"while the opener is typed", -1, [](const fake::Event& e, int typed) { return e.kind == K::type_text && typed == 3; },
       "已输入“您好，”（共 12 个字中的 3 个）"},
      {"when the chat opens", -1,
       [](const fake::Event& e, int) {
         return e.kind == K::button_up && FakeSite::CHAT_BUTTON.hit(platform::pointer_position());
       },
       ""},
      {"after the input was selected for checking", -1,
       [](const fake::Event& e, int typed) { return e.kind == K::key_up && e.text == "ctrl" && typed == 12; },
       "核对输入时停止：网站的输入框里已输入“您好，我做了五年后端开发”"},
      // What was typed differs: the input would be cleared, but the focus left first.
      {"before a wrong input is cleared", 2,
       [](const fake::Event& e, int typed) {
         static int ctrl_ups = 0;
         if (typed < 12) ctrl_ups = 0;
         return e.kind == K::key_up && e.text == "ctrl" && ++ctrl_ups == 2;
       },
       "清空输入框时停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    FakeSite site({{"后端工程师"}});
    site.drop_char = c.drop_char;
    platform::FocusedWindow other{0x3c00001, "工作笔记.txt - 文本编辑器", "gedit", 100, 100, 800, 600};
    int typed = 0;
    std::optional<std::size_t> left_at;  // events recorded when the focus left
    site.extra = [&](const fake::Event& e) {
      if (e.kind == K::type_text) ++typed;
      if (!left_at && c.when(e, typed)) {
        fake::set_focused_window(other);
        left_at = fake::events().size();
      }
    };
    use(site);
    ai_.answers = {{"后端工程师", go(opener)}};
    sl::Status s = run(opts(sl::Mode::auto_send), "paused");
    ASSERT_TRUE(left_at);
    EXPECT_NE(s.reason.find("键盘焦点离开了招聘网站的窗口"), std::string::npos) << s.reason;
    EXPECT_NE(s.reason.find("工作笔记.txt"), std::string::npos) << s.reason;
    // Nothing pressed after the focus left: no key, no click, no backspace ever.
    const auto events = fake::events();
    for (std::size_t i = *left_at; i < events.size(); ++i)
      EXPECT_TRUE(events[i].kind == K::move_to || events[i].kind == K::clipboard_set) << fake::describe(events[i]);
    for (const auto& e : events) EXPECT_NE(fake::describe(e), "key_press backspace");
    EXPECT_TRUE(site.sent().empty());
    EXPECT_EQ(count(), 0);
    const auto entries = store_->entries();
    ASSERT_FALSE(entries.empty());
    if (*c.record_part) {
      EXPECT_EQ(entries.back().state, "failed");
      EXPECT_NE(entries.back().reason.find(c.record_part), std::string::npos) << entries.back().reason;
      EXPECT_NE(entries.back().reason.find("没有清空，也没有发送"), std::string::npos) << entries.back().reason;
    } else {
      EXPECT_NE(entries.back().state, "failed");
    }
    loop_->stop();
    loop_->join();
    TearDown();
  }
}

// The send (and the chat button, which on some sites greets by itself) is
// pressed once: an error on the way is no cause for a second press.
TEST_F(SendLoopTest, AnIrreversibleClickIsNeverRepeatedAfterAnError) {
  struct Case {
    const char* name;
    Box target;
    const char* final_state;
    std::int64_t counted;
  };
  const std::vector<Case> cases = {
      {"the send button", FakeSite::SEND, "unknown", 1},
      {"the chat button", FakeSite::CHAT_BUTTON, "drafted", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    FakeSite site({{"后端工程师"}});
    int presses = 0;
    site.extra = [&](const fake::Event& e) {
      if (!c.target.hit(platform::pointer_position())) return;
      if (e.kind == fake::EventKind::button_down) ++presses;
      if (e.kind == fake::EventKind::button_up) throw platform::Error("the button's release was lost");
    };
    use(site);
    ai_.answers = {{"后端工程师", go("您好，我做了五年后端开发")}};
    sl::Status s = run(opts(sl::Mode::auto_send), "paused");
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(count(), c.counted);
    EXPECT_EQ(store_->entries().back().state, c.final_state);
    if (c.counted) {
      EXPECT_NE(store_->entries().back().reason.find("可能已经发出，按已发送计"), std::string::npos)
          << store_->entries().back().reason;
      EXPECT_EQ(s.unknown, 1);
    }
    loop_->stop();
    loop_->join();
    // Never tried again in a later run either (an unknown send counts as sent).
    if (c.counted) {
      loop_.reset();
      const int opens = site.opened();
      run(opts(sl::Mode::auto_send));
      EXPECT_EQ(site.opened(), opens);
      EXPECT_EQ(presses, 1);
    }
    TearDown();
  }
}

// The browser is not maximised: it stands at (400, 200) on a larger screen,
// with Tarvelo's own page docked beside it (whose words must not count).
TEST_F(SendLoopTest, RegionsAreFractionsOfTheSitesWindowNotOfTheScreen) {
  fake::set_screen_size(1920, 1080);
  window_.x = 400;
  window_.y = 200;
  fake::set_focused_window(window_);
  FakeSite site(TWO_JOBS);
  site.ox = 400;
  site.oy = 200;
  site.elsewhere = {{"自动投递：遇到安全验证会暂停", 20, 300, 360, 24, 0.99}, {"30-50K 的职位", 20, 400, 200, 24, 0.99}};
  use(site);
  both_pass();
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(site.sent(), BOTH_SENT);
  // Only the window's part of the screen was captured.
  for (const auto& c : fake::captures())
    EXPECT_TRUE(c.region && c.left == 400 && c.top == 200 && c.width == 1280 && c.height == 800);
}

// A card is the block of lines around its salary: its title and company are
// read from the block, whatever line the title stands on; two jobs of the
// same title and salary at different companies are two jobs, and two cards
// that nothing tells apart are both opened and told apart by their address.
TEST_F(SendLoopTest, ACardIsTheBlockAroundItsSalary) {
  const std::vector<Job> jobs = {{"后端开发工程师", false, "星河科技", "30-45K·15薪"},
                                 {"后端开发工程师", false, "云帆数据", "30-45K·15薪"},
                                 {"推荐算法工程师", false, "星河科技", "40-60K"},
                                 {"推荐算法工程师", false, "星河科技", "40-60K"}};
  for (bool title_above : {true, false}) {
    SCOPED_TRACE(title_above ? "the title above the salary" : "the title beside the salary");
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    loop_.reset();
    FakeSite site(jobs);
    site.title_above = title_above;
    use(site);
    ai_.answers = {{"J1", go("您好，一号")}, {"J2", go("您好，二号")}, {"J3", go("您好，三号")}, {"J4", go("您好，四号")}};
    sl::Status s = run(opts(sl::Mode::auto_send));
    EXPECT_EQ(s.state, "finished") << s.reason;
    EXPECT_EQ(site.sent(), (Sent{{0, "您好，一号"}, {1, "您好，二号"}, {2, "您好，三号"}, {3, "您好，四号"}}));
    std::set<std::string> named;
    for (const auto& e : store_->entries())
      if (e.state == "sent") named.insert(e.title + " / " + e.company + " / " + e.salary);
    EXPECT_EQ(named, (std::set<std::string>{"后端开发工程师 / 星河科技 / 30-45K", "后端开发工程师 / 云帆数据 / 30-45K",
                                            "推荐算法工程师 / 星河科技 / 40-60K"}));
    // The two cards alike are said to be so.
    bool said = false;
    for (const auto& e : s.events) said = said || e.text.find("无法区分（推荐算法工程师 · 星河科技 · 40-60K）") != std::string::npos;
    EXPECT_TRUE(said);
    // A second run sends nothing more.
    loop_.reset();
    s = run(opts(sl::Mode::auto_send));
    EXPECT_EQ(site.sent().size(), 4u);
    EXPECT_EQ(s.sent, 0);
    TearDown();
  }
}

// The page's copy holds every card of the list before the job's own text:
// the AI gets the job's text alone, and the history keeps what it got.
TEST_F(SendLoopTest, TheAiGetsTheJobsOwnTextNotTheList) {
  FakeSite site({{"后端工程师"}, {"前端工程师"}, {"算法工程师"}});
  site.copy_whole_page = true;
  use(site);
  ai_.answers = {{"J1", go("您好，后端")}, {"J2", go("您好，前端")}, {"J3", go("您好，算法")}};
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(site.sent().size(), 3u);
  ASSERT_EQ(ai_.given.size(), 3u);
  const std::vector<std::string> titles = {"后端工程师", "前端工程师", "算法工程师"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(ai_.given[i].find("职位编号 J" + std::to_string(i + 1)), std::string::npos) << ai_.given[i];
    for (std::size_t k = 0; k < 3; ++k) {
      if (k == i) continue;
      EXPECT_EQ(ai_.given[i].find(titles[k]), std::string::npos) << ai_.given[i];
    }
    EXPECT_EQ(ai_.given[i].find("20-30K"), std::string::npos) << ai_.given[i];
  }
  for (const auto& e : store_->entries())
    if (e.state == "read") {
      EXPECT_NE(std::find(ai_.given.begin(), ai_.given.end(), e.description), ai_.given.end()) << e.description;
    }
}

// The reading leaves the detail scrolled down: the loop scrolls it back to
// its top before it greets, and leaves the page's zoom as the user set it.
TEST_F(SendLoopTest, TheDetailIsScrolledBackToItsTopBeforeTheGreeting) {
  FakeSite site(TWO_JOBS);
  site.reading_scrolls = 17;
  use(site);
  both_pass();
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(site.sent(), BOTH_SENT);
  EXPECT_EQ(last_states()["后端工程师"], "sent");
  for (const auto& e : fake::events()) EXPECT_NE(fake::describe(e), "key_down 0");
}

// The list still slides when the loop first looks at it: it clicks only once
// two looks agree, so it never clicks where a card was a moment ago.
TEST_F(SendLoopTest, TheLoopActsOnlyOnceTheScreenStoodStill) {
  FakeSite site(TWO_JOBS);
  site.sliding = 4;
  use(site);
  both_pass();
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(site.sent(), BOTH_SENT);
  EXPECT_EQ(site.opened(), 2);
  // A list that never stops moving is no place to click: the run holds.
  FakeSite restless({{"甲岗位"}});
  restless.sliding = 1000;
  use(restless);
  ai_.answers = {{"甲岗位", go("您好甲")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  s = run(opts(sl::Mode::auto_send), "paused");
  EXPECT_NE(s.reason.find("页面一直在变动"), std::string::npos) << s.reason;
  EXPECT_EQ(restless.opened(), 0);
  loop_->stop();
}

// 检查网站: each anchor of the profile found or missing on the live page, a
// picture with what was found framed; never a key typed or a message sent;
// the chat opened only when allowed. A run starts with the same check and
// holds (paused, saying what is missing) while an anchor is missing.
TEST_F(SendLoopTest, TheSiteCheckReportsEachAnchorAndARunWaitsForAllOfThem) {
  auto names = [](const site_check::Report& r, bool found) {
    std::vector<std::string> out;
    for (const auto& a : r.anchors)
      if (a.found == found) out.push_back(a.name);
    return out;
  };
  {
    FakeSite site(TWO_JOBS);
    use(site);
    auto& loop = make_loop();
    site_check::Report r = loop.check_site(test_profile(), false);
    EXPECT_TRUE(r.ok) << r.to_json().dump();
    EXPECT_EQ(names(r, true), (std::vector<std::string>{"职位列表里的卡片", "卡片上的职位名称", "卡片上的公司", "卡片上的薪资",
                                                        "职位详情里的职位名称", "沟通按钮（或“已沟通”的字样）"}));
    EXPECT_EQ(r.anchors[2].text, "星河科技");
    EXPECT_EQ(r.png.substr(0, 4), "\x89PNG");
    EXPECT_EQ(site.chat_clicks(), 0);
    // Allowed to open a chat: its input and send button too; still nothing typed.
    r = loop.check_site(test_profile(), true);
    EXPECT_TRUE(r.ok) << r.to_json().dump();
    EXPECT_EQ(names(r, true).back(), "发送按钮");
    EXPECT_EQ(site.chat_clicks(), 1);
    EXPECT_EQ(site.typed_chars(), 0);
    EXPECT_TRUE(site.sent().empty());
    EXPECT_EQ(loop.last_check()->png.substr(0, 4), "\x89PNG");
    EXPECT_TRUE(loop.status().to_json()["check"]["ok"].get<bool>());
  }
  // A profile whose words the page does not show: missing, with what to fix.
  json wrong = test_profile_json();
  wrong["chat_button"] = {"打招呼"};
  const auto wrong_profile = site_profile::parse(wrong, "unit", "unit.json");
  {
    SetUp();
    FakeSite site({{"后端工程师"}});
    use(site);
    loop_.reset();
    auto& loop = make_loop();
    site_check::Report r = loop.check_site(wrong_profile, true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(names(r, false), std::vector<std::string>{"沟通按钮（或“已沟通”的字样）"});
    EXPECT_NE(r.anchors.back().hint.find("chat_button"), std::string::npos);
    EXPECT_EQ(site.chat_clicks(), 0);
    // A run checks first and does not go on.
    ai_.answers = {{"后端工程师", go("您好")}};
    loop.start(wrong_profile, opts(sl::Mode::auto_send));
    ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "paused"; }, 20));
    EXPECT_NE(loop.status().reason.find("检查网站没有通过：没有找到沟通按钮"), std::string::npos) << loop.status().reason;
    loop.stop();
    loop.join();
    EXPECT_TRUE(site.sent().empty());
    EXPECT_EQ(site.typed_chars(), 0);
    EXPECT_EQ(ai_.calls, 0);
    TearDown();
  }
  // A card without its company is found wanting.
  {
    SetUp();
    FakeSite site({{"后端工程师", false, ""}});
    use(site);
    loop_.reset();
    site_check::Report r = make_loop().check_site(test_profile(), false);
    EXPECT_EQ(names(r, false), std::vector<std::string>{"卡片上的公司"});
    TearDown();
  }
}

TEST_F(SendLoopTest, AJobIsJudgedOnItsOwnPageNotTheOneBeforeItStillOnScreen) {
  // The first job gets greeted and then shows "继续沟通"; the second job's
  // page takes three looks to replace it.
  FakeSite site(TWO_JOBS);
  site.slow_open = 3;
  use(site);
  both_pass();
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished") << s.reason;
  EXPECT_EQ(site.sent().size(), 2u);
  EXPECT_EQ(last_states()["前端工程师"], "sent");
  // A page that never shows the job clicked is no guess: the run holds.
  FakeSite stuck({{"甲岗位"}, {"乙岗位"}});
  stuck.slow_open = 1000;
  use(stuck);
  ai_.answers = {{"甲岗位", go("您好甲")}, {"乙岗位", go("您好乙")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  s = run(opts(sl::Mode::auto_send), "paused");
  EXPECT_NE(s.reason.find("没有显示这个职位"), std::string::npos) << s.reason;
  EXPECT_EQ(stuck.sent().size(), 1u);
  loop_->stop();
}

TEST_F(SendLoopTest, DryModeDraftsButNeverTouchesTheChat) {
  FakeSite site(TWO_JOBS);
  use(site);
  both_pass();
  sl::Status s = run(opts(sl::Mode::dry));
  EXPECT_EQ(s.state, "finished");
  EXPECT_EQ(s.drafted, 2);
  // This run's drafts, each with its job and score, for the page to list.
  ASSERT_EQ(s.drafts.size(), 2u);
  EXPECT_EQ(s.drafts[0].title, "后端工程师");
  EXPECT_EQ(s.drafts[0].company, "星河科技");
  EXPECT_EQ(s.drafts[0].salary, "20-30K");
  EXPECT_EQ(s.drafts[0].score, 80);
  EXPECT_EQ(s.drafts[1].opener, "您好，前端");
  EXPECT_EQ(s.to_json()["drafts"][1]["opener"], "您好，前端");
  EXPECT_EQ(last_states(), (std::map<std::string, std::string>{{"后端工程师", "drafted"},
                                                               {"前端工程师", "drafted"}}));
  EXPECT_EQ(site.chat_clicks(), 0);
  EXPECT_EQ(site.typed_chars(), 0);
  EXPECT_TRUE(site.sent().empty());
  EXPECT_EQ(count(), 0);
  // The only keys are the copies of the address bar: no typing, no Enter.
  std::set<std::string> keys;
  for (const auto& e : fake::events()) {
    EXPECT_NE(e.kind, fake::EventKind::type_text) << e;
    if (e.kind == fake::EventKind::key_press || e.kind == fake::EventKind::key_down) keys.insert(e.text);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"ctrl", "l", "c", "esc"}));
  // Drafts are no decision: a later run in another mode may send them.
  loop_.reset();
  s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(site.sent().size(), 2u);
}

TEST_F(SendLoopTest, ConfirmModeWaitsAndSendsOnlyWhatTheUserApproves) {
  FakeSite site({{"后端工程师"}, {"前端工程师"}, {"算法工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好，后端")}, {"前端工程师", go("您好，前端")}, {"算法工程师", go("您好，算法")}};
  auto& loop = make_loop();
  sl::Status s = run(opts(sl::Mode::confirm), "awaiting_approval");
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->opener, "您好，后端");
  EXPECT_EQ(s.pending->score, 80);
  EXPECT_EQ(site.typed_chars(), 0);
  // The text of the box is checked as the AI's opener is.
  EXPECT_EQ(loop.approve(std::string("  ")), "开场白不能为空");
  EXPECT_NE(loop.approve(std::string("您好，\n我改过")).value_or("").find("只能有一行"), std::string::npos);
  std::string long_text;
  for (int i = 0; i < 501; ++i) long_text += "长";
  EXPECT_NE(loop.approve(long_text).value_or("").find("太长（最多 500 个字，现在 501 个）"), std::string::npos);
  EXPECT_EQ(loop.status().state, "awaiting_approval");
  EXPECT_EQ(site.typed_chars(), 0);
  // The edited text is what is sent, and the record says it was edited.
  EXPECT_EQ(loop.approve(std::string(" 您好，我改过的开场白 ")), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "awaiting_approval" && st.pending &&
                                                              st.pending->opener == "您好，前端"; }, 20));
  // 跳过
  EXPECT_EQ(loop.skip_pending(), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.pending && st.pending->opener == "您好，算法"; }, 20));
  // 发送
  EXPECT_EQ(loop.approve(), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20));
  loop.join();
  EXPECT_EQ(site.sent(), (Sent{{0, "您好，我改过的开场白"}, {2, "您好，算法"}}));
  EXPECT_EQ(states_of("后端工程师"),
            (std::vector<std::string>{"found", "read", "scored", "drafted", "approved", "typed", "verified", "sent"}));
  EXPECT_EQ(last_states()["前端工程师"], "skipped");
  EXPECT_EQ(loop.approve(), "没有等待确认的开场白");
  for (const auto& e : store_->entries())
    if (e.state == "approved") {
      EXPECT_EQ(e.edited, e.title == "后端工程师") << e.title;
      if (e.title == "后端工程师") {
        EXPECT_EQ(e.opener, "您好，我改过的开场白");
        EXPECT_NE(e.reason.find("AI 原稿：您好，后端"), std::string::npos) << e.reason;
      }
    }
}

TEST_F(SendLoopTest, RiskStopsPauseAtOnceSayWhyAndSendNothingMore) {
  struct Case {
    const char* name;
    std::function<void(FakeSite&)> variant;
    const char* reason_part;
  };
  const std::vector<Case> cases = {
      {"slider check on opening the chat", [](FakeSite& s) { s.captcha_on_chat = true; }, "安全验证"},
      {"the site's daily limit", [](FakeSite& s) { s.daily_limit = true; }, "上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    notices_.clear();
    FakeSite site(TWO_JOBS);
    c.variant(site);
    use(site);
    both_pass();
    auto& loop = make_loop();
    sl::Status s = run(opts(sl::Mode::auto_send), "paused");
    EXPECT_NE(s.reason.find(c.reason_part), std::string::npos) << s.reason;
    {
      std::lock_guard lk(mu_);
      ASSERT_EQ(notices_.size(), 1u);
      EXPECT_NE(notices_[0].find(c.reason_part), std::string::npos) << notices_[0];
    }
    // It holds: nothing is typed or sent while paused.
    const auto events = fake::events().size();
    EXPECT_FALSE(loop.wait_for([](const sl::Status& st) { return st.state != "paused"; }, 0.3));
    EXPECT_EQ(fake::events().size(), events);
    EXPECT_TRUE(site.sent().empty());
    EXPECT_EQ(site.typed_chars(), 0);
    loop.stop();
    loop.join();
    EXPECT_EQ(loop.status().state, "stopped");
    TearDown();
  }
}

TEST_F(SendLoopTest, ResumeAfterAPauseGoesOnWhereTheListStands) {
  FakeSite site(TWO_JOBS);
  site.captcha_on_chat = true;
  use(site);
  both_pass();
  auto& loop = make_loop();
  run(opts(sl::Mode::auto_send), "paused");
  // The user solves the check; the job in hand stays as recorded and is
  // opened again.
  EXPECT_EQ(last_states()["后端工程师"], "drafted");
  site.captcha_on_chat = false;
  site.set_captcha(false);
  loop.resume();
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20))
      << loop.status().to_json().dump();
  loop.join();
  EXPECT_EQ(site.sent().size(), 2u);
  EXPECT_EQ(count(), 2);

  // A pause asked for by the user holds at the next step, too.
  FakeSite more({{"测试工程师"}});
  use(more);
  ai_.answers = {{"测试工程师", go("您好，测试")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  auto& again = make_loop();
  run(opts(sl::Mode::confirm), "awaiting_approval");
  again.pause();
  ASSERT_TRUE(again.wait_for([](const sl::Status& st) { return st.state == "paused"; }, 20));
  EXPECT_EQ(again.status().reason, "已手动暂停");
  again.resume();
  ASSERT_TRUE(again.wait_for([](const sl::Status& st) { return st.state == "awaiting_approval"; }, 20));
  EXPECT_EQ(again.approve(), std::nullopt);
  ASSERT_TRUE(again.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20));
  EXPECT_EQ(more.sent().size(), 1u);
}

TEST_F(SendLoopTest, WindowsAndQuota) {
  struct Case {
    const char* name;
    double start;
    std::int64_t stored_count;
    std::size_t sent;
    const char* reason_part;
    bool waited;
    int daily_limit = -1;  // the user's setting, when set
  };
  const std::vector<Case> cases = {
      {"inside a window", at(9, 15), 0, 2, "没有新的职位", false},
      {"before the first window it waits until 09:10", at(8, 0), 0, 2, "没有新的职位", true},
      {"between windows it waits until 13:50", at(11, 0), 0, 2, "没有新的职位", true},
      {"one send left", at(9, 15), scheduler::MAX_PER_DAY - 1, 1, "配额已用完", false},
      {"quota used up: nothing opened", at(9, 15), scheduler::MAX_PER_DAY, 0, "配额已用完", false},
      {"the user's own daily limit counts", at(9, 15), 0, 1, "配额已用完（1 条）", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    clock_.set(c.start);
    store_ = std::make_shared<sl::MemoryJobStore>();
    files::remove_file(dir_.path() / "config.json");
    if (c.daily_limit >= 0) test::write_config(dir_.str(), json{{"daily_limit", c.daily_limit}});
    if (c.stored_count) {
      json counter = json::object();
      counter[scheduler::today_key()] = c.stored_count;
      scheduler::_save_counter(counter);
    }
    FakeSite site(TWO_JOBS);
    use(site);
    both_pass();
    // The time of the first character typed.
    double first_typed = 0;
    site.extra = [&](const fake::Event& e) {
      if ((e.kind == fake::EventKind::type_text || e.kind == fake::EventKind::key_press) && first_typed == 0 &&
          site.typed_chars() > 0)
        first_typed = clock_.now();
    };
    sl::Status s = run(opts(sl::Mode::auto_send));
    bool saw_waiting = false;
    for (const auto& e : s.events) saw_waiting = saw_waiting || e.text.find("不在发送时段内") != std::string::npos;
    EXPECT_NE(s.reason.find(c.reason_part), std::string::npos) << s.reason;
    EXPECT_EQ(site.sent().size(), c.sent);
    EXPECT_EQ(count(), c.stored_count + static_cast<std::int64_t>(c.sent));
    if (c.waited) {
      EXPECT_TRUE(saw_waiting);
      // Nothing was typed before the window's start.
      const double opens = c.start < at(9, 0) ? at(9, 10) : at(13, 50);
      EXPECT_GE(first_typed, opens);
    }
    if (c.sent == 0) {
      EXPECT_EQ(site.opened(), 0);
    }
    TearDown();
  }
}

// A store that fails at one state, as a crash would leave it.
class CrashingStore : public sl::MemoryJobStore {
 public:
  explicit CrashingStore(std::string at) : at_(std::move(at)) {}
  void record(sl::JobEntry& e) override {
    // Throws before anything is stored, so the entries end with the state before, as they would if
    // the program had died at this write.
    if (e.state == at_) throw std::runtime_error("disk gone");
    MemoryJobStore::record(e);
  }

 private:
  std::string at_;
};

// The message has left, but the note of it could not be written. The quota was charged before the
// press and the last record says "verified", so the next run must take the job as possibly sent
// and leave it alone.
TEST_F(SendLoopTest, ACrashBetweenSendAndConfirmLeavesUnknownWhichIsNeverRetried) {
  FakeSite site({{"后端工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好，后端")}};
  auto crashing = std::make_shared<CrashingStore>("sent");
  store_ = crashing;
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "stopped");
  EXPECT_NE(s.reason.find("disk gone"), std::string::npos) << s.reason;
  EXPECT_EQ(site.sent().size(), 1u);
  EXPECT_EQ(crashing->entries().back().state, "verified");
  EXPECT_EQ(count(), 1);  // counted before the send was pressed

  // The next run (the store as the crash left it) turns it into unknown and
  // does not open it again.
  auto survivor = std::make_shared<sl::MemoryJobStore>();
  // Copied by value because record takes a reference it may write to, and the crashed store's
  // entries should stay as they are. The copy has no failing state, so the next run can write.
  for (auto e : crashing->entries()) survivor->record(e);
  store_ = survivor;
  loop_.reset();
  const int opens = site.opened();
  s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished");
  EXPECT_EQ(site.opened(), opens);
  EXPECT_EQ(site.sent().size(), 1u);
  EXPECT_EQ(survivor->entries().back().state, "unknown");
  EXPECT_NE(survivor->entries().back().reason.find("中断"), std::string::npos);
}

TEST_F(SendLoopTest, TheCornerFailSafeStopsTheRun) {
  FakeSite site(TWO_JOBS);
  use(site);
  both_pass();
  // The user throws the pointer into a corner while the opener is typed.
  site.extra = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::type_text && site.typed_chars() == 2) fake::set_pointer(0, 0);
  };
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "stopped");
  EXPECT_NE(s.reason.find("屏幕角落"), std::string::npos) << s.reason;
  EXPECT_TRUE(site.sent().empty());
  EXPECT_EQ(last_states()["后端工程师"], "drafted");
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(notices_.size(), 1u);
  }
}

// The options are checked before a run begins: 0 jobs, one more than the limit and a score of 101
// are refused. The same loop can still be started properly afterwards, but not a second time while
// it is running.
TEST_F(SendLoopTest, OneRunAtATimeAndOptionsInRange) {
  FakeSite site({{"后端工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好")}};
  auto& loop = make_loop();
  EXPECT_THROW(loop.start(test_profile(), opts(sl::Mode::auto_send, 0)), sl::StartError);
  EXPECT_THROW(loop.start(test_profile(), opts(sl::Mode::auto_send, sl::MAX_JOBS_LIMIT + 1)), sl::StartError);
  EXPECT_THROW(loop.start(test_profile(), opts(sl::Mode::auto_send, 5, 101)), sl::StartError);
  run(opts(sl::Mode::confirm), "awaiting_approval");
  EXPECT_THROW(loop.start(test_profile(), opts(sl::Mode::confirm)), sl::StartError);
  loop.stop();
  loop.join();
  EXPECT_EQ(loop.status().state, "stopped");
  EXPECT_EQ(last_states()["后端工程师"], "drafted");  // left as recorded
  // max_jobs ends a run.
  FakeSite many({{"甲岗位"}, {"乙岗位"}, {"丙岗位"}});
  use(many);
  ai_.answers = {{"甲岗位", go("您好甲")}, {"乙岗位", go("您好乙")}, {"丙岗位", go("您好丙")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  // With three passing jobs and a maximum of 2 the run must end after the second message and say
  // that its own limit was the reason, not the end of the list.
  sl::Status s = run(opts(sl::Mode::auto_send, 2));
  EXPECT_NE(s.reason.find("达到本次上限"), std::string::npos) << s.reason;
  EXPECT_EQ(many.sent().size(), 2u);
}

// The window the user clicked before the start (or the check of the site)
// is the site's; any other is refused at once, in Chinese, by the same rule
// for both, and nothing is looked at or recorded.
TEST_F(SendLoopTest, StartAndTheSiteCheckRefuseAWindowThatIsNotTheSite) {
  FakeSite site({{"后端工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好")}};
  auto window = [](const std::string& title, const std::string& app) {
    platform::FocusedWindow w = site_window();
    w.id = 0x77;
    w.title = title;
    w.app = app;
    return w;
  };
  struct Case {
    const char* name;
    std::optional<platform::FocusedWindow> focused;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"no window", std::nullopt, "没有找到招聘网站的窗口：请在倒计时结束前点一下浏览器里的职位列表"},
      {"Tarvelo's own page", window("自动投递 · Tarvelo - Chromium", "chromium"),
       "当前窗口是 Tarvelo 自己的页面，不是职位列表"},
      {"a terminal", window("root@host: ~", "xterm"), "当前窗口“root@host: ~”不是浏览器"},
  };
  auto& loop = make_loop();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::set_focused_window(c.focused);
    std::string error, check_error;
    try {
      loop.start(test_profile(), opts(sl::Mode::auto_send));
    } catch (const sl::StartError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    try {
      loop.check_site(test_profile(), false);
    } catch (const sl::StartError& e) {
      check_error = e.what();
    }
    EXPECT_EQ(check_error, error);
    EXPECT_FALSE(loop.active());
    EXPECT_EQ(loop.status().state, "idle");
  }
  EXPECT_FALSE(loop.last_check());
  EXPECT_TRUE(store_->entries().empty());
  EXPECT_TRUE(fake::captures().empty());
  EXPECT_TRUE(fake::events().empty());
}

// The site's window beside Tarvelo's page: the loop looks only at that
// window and clicks only inside it; after the user approved on Tarvelo's
// page (which took the focus), it brings the site's window back itself, and
// when the system will not let it, it pauses and says so.
TEST_F(SendLoopTest, TheRunWorksInTheSitesWindowAndBringsItBackAfterAnApproval) {
  platform::FocusedWindow site_window = SendLoopTest::site_window();
  site_window.id = 0x51;
  site_window.x = 40;
  site_window.y = 30;
  site_window.width = 1240;
  site_window.height = 770;
  platform::FocusedWindow own = site_window;
  own.id = 0x77;
  own.title = "待确认 · Tarvelo - Chromium";
  own.x = 0;
  own.width = 600;
  fake::set_top_windows({site_window, own});
  fake::set_focused_window(site_window);
  window_ = site_window;
  FakeSite site(TWO_JOBS);
  site.ox = 40;
  site.oy = 30;
  use(site);
  both_pass();
  auto& loop = make_loop();
  sl::Status s = run(opts(sl::Mode::confirm), "awaiting_approval");
  ASSERT_TRUE(s.options.window);
  EXPECT_EQ(s.options.window->id, site_window.id);
  EXPECT_EQ(s.to_json()["window"], site_window.title);
  // The user clicks 发送 on Tarvelo's page.
  fake::set_focused_window(own);
  ASSERT_EQ(loop.approve(std::string("您好，后端")), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "awaiting_approval" && st.pending &&
                                                              st.pending->opener == "您好，前端"; }, 20))
      << loop.status().to_json().dump();
  EXPECT_EQ(site.sent(), (Sent{{0, "您好，后端"}}));
  EXPECT_EQ(fake::activations(), std::vector<std::uint64_t>{0x51});
  for (const auto& c : fake::captures()) {
    EXPECT_TRUE(c.region);
    EXPECT_EQ(c, (fake::CaptureCall{true, 40, 30, 1240, 770}));
  }
  for (const auto& e : fake::events())
    if (e.kind == fake::EventKind::move_to) {
      EXPECT_GE(e.x, 40) << fake::describe(e);
      EXPECT_GE(e.y, 30) << fake::describe(e);
    }

  // The second approval: the system keeps Tarvelo's page in front.
  fake::set_focused_window(own);
  fake::set_activation_refused(true);
  ASSERT_EQ(loop.approve(), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "paused"; }, 20));
  EXPECT_NE(loop.status().reason.find("没能把招聘网站的窗口切到前面"), std::string::npos) << loop.status().reason;
  EXPECT_EQ(site.sent().size(), 1u);
  EXPECT_EQ(site.chat_clicks(), 1);
  // Let in front again, it goes on from the list when the user resumes.
  fake::set_activation_refused(false);
  loop.resume();
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "awaiting_approval"; }, 20));
  fake::set_focused_window(own);
  ASSERT_EQ(loop.approve(), std::nullopt);
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20))
      << loop.status().to_json().dump();
  loop.join();
  EXPECT_EQ(site.sent(), BOTH_SENT);

  // A site window that shows Tarvelo's own page now (the page opened as a tab
  // of it) is never read.
  FakeSite again({{"测试工程师"}});
  again.ox = 40;
  again.oy = 30;
  use(again);
  ai_.answers = {{"测试工程师", go("您好，测试")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  auto& other = make_loop();
  fake::set_focused_window(site_window);
  run(opts(sl::Mode::confirm), "awaiting_approval");
  platform::FocusedWindow tab = site_window;
  tab.title = "自动投递 · Tarvelo - Chromium";
  fake::set_top_windows({tab, own});
  fake::set_focused_window(tab);
  ASSERT_EQ(other.approve(), std::nullopt);
  ASSERT_TRUE(other.wait_for([](const sl::Status& st) { return st.state == "paused"; }, 20));
  EXPECT_NE(other.status().reason.find("Tarvelo 自己的页面"), std::string::npos) << other.status().reason;
  EXPECT_TRUE(again.sent().empty());
  EXPECT_EQ(again.chat_clicks(), 0);
}

// A notice right after a send (the site's "too often", its daily limit): the
// job is recorded sent before the run pauses, and neither going on nor
// stopping and starting again sends that recruiter a second opener.
TEST_F(SendLoopTest, ANoticeRightAfterASendNeverLeadsToASecondSend) {
  struct Case {
    const char* name;
    const char* notice;
    bool resume;  // else stop and start a new run
  };
  const std::vector<Case> cases = {
      {"too often, then resume", "操作频繁，请稍后再试", true},
      {"too often, then stop", "操作频繁，请稍后再试", false},
      {"the daily limit, then resume", "今日沟通已达上限", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_ = std::make_shared<sl::MemoryJobStore>();
    FakeSite site(TWO_JOBS);
    site.notice_after_send = c.notice;
    use(site);
    both_pass();
    auto& loop = make_loop();
    sl::Status s = run(opts(sl::Mode::auto_send), "paused");
    EXPECT_EQ(site.sent().size(), 1u);
    EXPECT_EQ(states_of("后端工程师").back(), "sent") << "recorded before the pause";
    EXPECT_EQ(s.sent, 1);
    site.clear_notice();
    if (c.resume) {
      loop.resume();
    } else {
      loop.stop();
      loop.join();
      EXPECT_EQ(loop.status().state, "stopped");
      EXPECT_EQ(states_of("后端工程师").back(), "sent");
      loop.start(test_profile(), opts(sl::Mode::auto_send));
    }
    ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20))
        << loop.status().to_json().dump();
    loop.join();
    EXPECT_EQ(site.sent(), BOTH_SENT);
    EXPECT_EQ(count(), 2);
    TearDown();
  }
}

// A job whose send may have been pressed (verified) is never opened again,
// in the same run or the next.
TEST_F(SendLoopTest, AVerifiedJobIsNeverOpenedAgain) {
  FakeSite site(TWO_JOBS);
  use(site);
  both_pass();
  // The site throws up a check right after the press, before the chat shows
  // the message: the send stays unconfirmed.
  site.send_ignored = true;
  site.extra = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::button_down && site.chat_clicks() == 1 && site.typed_chars() > 0)
      site.set_captcha(true);
  };
  auto& loop = make_loop();
  run(opts(sl::Mode::auto_send), "paused");
  EXPECT_EQ(states_of("后端工程师").back(), "unknown");
  const int opens = site.opened();
  site.extra = nullptr;
  site.set_captcha(false);
  site.send_ignored = false;
  loop.resume();
  ASSERT_TRUE(loop.wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20));
  loop.join();
  EXPECT_EQ(site.opened(), opens + 1);  // the other job only
  EXPECT_EQ(site.sent().size(), 1u);
  EXPECT_EQ(site.sent()[0].first, 1u);
}

// The pause between sends comes before the next job, so none follows the
// last one; a stop the user asked for says so, and is no alarm.
TEST_F(SendLoopTest, TheLastSendIsNotFollowedByAPauseAndAStopSaysWhoStopped) {
  auto slept = [&] {
    double sum = 0;
    for (double d : clock_.sleeps()) sum += d;
    return sum;
  };
  FakeSite one({{"后端工程师"}});
  use(one);
  both_pass();
  sl::Status s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(s.state, "finished");
  EXPECT_EQ(one.sent().size(), 1u);
  EXPECT_LT(slept(), scheduler::MIN_INTERVAL) << "waited after the last send";

  clock_.clear_sleeps();
  FakeSite two({{"前端工程师"}, {"后端工程师"}});
  use(two);
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  s = run(opts(sl::Mode::auto_send));
  EXPECT_EQ(two.sent().size(), 2u);
  EXPECT_GE(slept(), scheduler::MIN_INTERVAL) << "no pause between two sends";
  EXPECT_LT(slept(), 2 * scheduler::MIN_INTERVAL) << "a pause after the last send too";

  FakeSite three({{"测试工程师"}});
  use(three);
  ai_.answers = {{"测试工程师", go("您好，测试")}};
  store_ = std::make_shared<sl::MemoryJobStore>();
  loop_.reset();
  auto& loop = make_loop();
  run(opts(sl::Mode::confirm), "awaiting_approval");
  loop.stop();
  loop.join();
  s = loop.status();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.reason, "已停止（你停止了）");
  EXPECT_TRUE(s.stopped_by_user);
  EXPECT_EQ(s.to_json()["stopped_by_user"], true);
  EXPECT_EQ(s.events.back().kind, "info");
  EXPECT_EQ(s.events.back().text, "已停止（你停止了）");
  std::lock_guard lk(mu_);
  EXPECT_TRUE(notices_.empty()) << "a balloon for the user's own stop";
}


TEST(SendLoopHelpers, TextsForTypingAndComparing) {
  // A line break of two characters becomes one space, a tab becomes a space, the control character
  // goes, and so does the white space at both ends.
  EXPECT_EQ(sl::one_line("  您好\r\n我是\t张三\x01  "), "您好 我是 张三");
  // Spaces and punctuation go, both full-width and ASCII, and letters become lower case, so that a
  // text typed and the same text read from the screen can be compared.
  EXPECT_EQ(sl::comparable("您好，我是 Zhang-San！"), "您好我是zhangsan");
  // Looks for the first 10 characters of the second text anywhere in the first, so the sender's
  // name or other words before the message do no harm.
  EXPECT_TRUE(sl::contains_prefix("对方消息您好我做了五年后端开发", "您好我做了五年后端开发", 10));
  EXPECT_TRUE(sl::contains_prefix("您好我作了五年后端开发", "您好我做了五年后端开发", 10));   // one misread
  // 作 for 做 and 前 for 后 are two differences within the first 10 characters; one is forgiven, two
  // are not.
  EXPECT_FALSE(sl::contains_prefix("您好我作了五年前端开发", "您好我做了五年后端开发", 10));  // two
  // A text shorter than the wanted beginning is no match, even though it agrees as far as it goes.
  EXPECT_FALSE(sl::contains_prefix("您好", "您好我做了五年后端开发", 10));
  // One wrong character in three would already make another job's title match, so short texts must
  // agree exactly.
  EXPECT_FALSE(sl::contains_prefix("甲岗位", "乙岗位", 6));  // short: no misreading forgiven
  EXPECT_TRUE(sl::contains_prefix("职位乙岗位", "乙岗位", 6));
}

// Checks the reuse of the last reading: unchanged texts are kept, only a crop around the change is
// read again, and its results are moved back into screen coordinates. A large change falls back to
// the whole screen.
TEST(SendLoopHelpers, OnlyTheChangedPartOfTheScreenIsReadAgain) {
  platform::Image before = fake::solid_image(400, 300, 255, 255, 255);
  const ocr::OcrResult items = {{"列表", 10, 10, 60, 20, 0.9}, {"输入框", 100, 200, 120, 24, 0.9},
                                {"标题", 300, 20, 80, 20, 0.9}};
  // The fake reader notes the size of each image it gets, which shows how often it was asked and
  // for how much.
  std::vector<std::pair<int, int>> asked;  // crop sizes
  auto ocr = [&](const platform::Image& img) {
    asked.push_back({img.width, img.height});
    return ocr::OcrResult{{"新文字", 5, 30, 40, 20, 0.9}};
  };
  // Nothing changed: nothing asked.
  EXPECT_EQ(sl::read_changes(before, items, before, ocr), items);
  EXPECT_TRUE(asked.empty());
  // A few pixels inside the input changed: only around it is read again.
  platform::Image now = before;
  // Turns one colour byte to 0 for x 150 to 159 in row 210, which lies in the input's box (100 to
  // 220 by 200 to 224). The index is row times width plus x, times three bytes per pixel.
  for (int x = 150; x < 160; ++x) now.rgb[(210 * 400 + x) * 3] = 0;
  ocr::OcrResult got = sl::read_changes(before, items, now, ocr);
  ASSERT_EQ(asked.size(), 1u);
  // The crop must stay below 40000 pixels, a third of the screen, or reading only the change would
  // gain little.
  EXPECT_LT(asked[0].first * asked[0].second, 400 * 300 / 3);
  EXPECT_GE(asked[0].first, 120);  // the input's box whole
  // Still three: the old text of the input is dropped because its box lies in the part read again,
  // and the new text is added after the two that were kept.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "列表");
  EXPECT_EQ(got[1].text, "标题");
  EXPECT_EQ(got[2].text, "新文字");
  EXPECT_EQ(got[2].x, 96 + 5);   // moved back to screen coordinates: the crop starts 4 px left of the box
  EXPECT_EQ(got[2].y, 186 + 30);  // and at the change less the margin
  // Most of the screen changed: read whole.
  platform::Image other = fake::solid_image(400, 300, 0, 0, 0);
  asked.clear();
  sl::read_changes(before, items, other, ocr);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::pair<int, int>{400, 300}));
}

// Runs the loop over the real history database. The first run breaks off when the second job's
// "sent" cannot be written, and the second run has to settle that job without sending again and
// then take up the third.
TEST_F(SendLoopTest, RunsAreRecordedInTheJobHistory) {
  auto db = std::make_shared<history::Store>(dir_.path() / "history.db");
  ASSERT_TRUE(db->available()) << db->problem();
  auto store = std::make_shared<sl::HistoryJobStore>(db);
  FakeSite site({{"后端工程师"}, {"前端工程师"}, {"测试工程师"}});
  use(site);
  ai_.answers = {{"后端工程师", go("您好，后端")},
                 {"前端工程师", go("您好，前端")},
                 {"测试工程师", json{{"skip", true}, {"reason", "技能不匹配"}}}};
  // The front-end job's send is pressed and then the disk fails: the run
  // stays verified.
  struct Failing : sl::JobStore {
    std::shared_ptr<sl::HistoryJobStore> inner;
    bool settled(const sl::JobEntry& j) override { return inner->settled(j); }
    void record(sl::JobEntry& e) override {
      // Only this one write fails; everything before it has gone to the real store, so the
      // database holds the job as "verified".
      if (e.title == "前端工程师" && e.state == "sent") throw std::runtime_error("disk gone");
      inner->record(e);
    }
    void recover() override { inner->recover(); }
  };
  auto failing = std::make_shared<Failing>();
  failing->inner = store;
  // The loop is put together by hand here, because make_loop() works with a MemoryJobStore. The
  // helpers that read store_ must not be used in this test.
  store_ = nullptr;
  sl::Deps d;
  d.ocr = [this](const platform::Image&) { return site_->ocr(); };
  d.read_jd = [this](const std::string&) { return site_->read_jd(); };
  d.process_job = [this](const std::string& jd, const std::string&, const json&) { return ai_(jd); };
  d.ai_available = [] { return true; };
  d.store = failing;
  d.ocr_changes_only = false;
  loop_ = std::make_unique<sl::SendLoop>(d);
  loop_->start(test_profile(), opts(sl::Mode::auto_send));
  loop_->join();
  // An exception from the store ends the run as "stopped"; going on without records could lead to
  // a second message later.
  EXPECT_EQ(loop_->status().state, "stopped");

  auto state_of = [&](const std::string& title) {
    for (const auto& j : db->list({}).jobs)
      if (j.title == title) return j.send_state;
    // A title not in the list at all, as for the third job, which the first run did not reach.
    return std::string("(none)");
  };
  EXPECT_EQ(state_of("后端工程师"), "sent");
  EXPECT_EQ(state_of("前端工程师"), "verified");
  EXPECT_EQ(state_of("测试工程师"), "(none)");
  const auto kept = db->list({}).jobs;
  for (const auto& j : kept)
    if (j.title == "后端工程师") {
      EXPECT_EQ(j.url, "https://jobs.example.invalid/job/1");
      EXPECT_EQ(j.salary, "20-30K");
      EXPECT_EQ(j.score, 80);
      EXPECT_EQ(j.opener, "您好，后端");
      EXPECT_EQ(j.decision, "passed");
    }

  // The next run: the verified one counts as sent, nothing is opened twice,
  // and the job not reached before is.
  d.store = store;
  loop_ = std::make_unique<sl::SendLoop>(d);
  const int opens = site.opened();
  loop_->start(test_profile(), opts(sl::Mode::auto_send));
  loop_->join();
  EXPECT_EQ(loop_->status().state, "finished") << loop_->status().reason;
  EXPECT_EQ(state_of("前端工程师"), "unknown");
  EXPECT_EQ(state_of("测试工程师"), "skipped");
  // One more: just the job that was not reached before. The first is settled as sent and the
  // second becomes unknown without being opened.
  EXPECT_EQ(site.opened(), opens + 1);
  // Both messages come from the first run; the second job's had reached the site although its
  // record failed.
  EXPECT_EQ(site.sent().size(), 2u);
  EXPECT_TRUE(db->unfinished_sends().empty());
}

// An opener written under an experiment's variant: the run keeps the
// variant with its result, and the variant hears of the greeting once it went
// out; an opener the user changed is marked so.
TEST_F(SendLoopTest, AnExperimentsOpenerIsKeptWithItsRunAndReportedOnceSent) {
  auto db = std::make_shared<history::Store>(dir_.path() / "history.db");
  ASSERT_TRUE(db->available()) << db->problem();
  FakeSite site({{"后端工程师"}, {"前端工程师"}, {"算法工程师"}});
  use(site);
  auto under = [](const std::string& opener, const json& variant) {
    json a = go(opener);
    a["experiment"] = json{{"experiment_id", "exp-1"}, {"variant_id", variant}, {"opening_id", "op-" + variant.dump()}};
    return a;
  };
  ai_.answers = {{"后端工程师", under("您好，后端", 1)}, {"前端工程师", under("您好，前端", 2)}, {"算法工程师", go("您好，算法")}};
  std::vector<json> reported;
  sl::Deps d;
  d.ocr = [this](const platform::Image&) { return site_->ocr(); };
  d.read_jd = [this](const std::string&) { return site_->read_jd(); };
  d.process_job = [this](const std::string& jd, const std::string&, const json&) { return ai_(jd); };
  d.ai_available = [] { return true; };
  d.store = std::make_shared<sl::HistoryJobStore>(db);
  d.ocr_changes_only = false;
  d.experiment_sent = [this, &reported](const json& e) {
    std::lock_guard lk(mu_);
    reported.push_back(e);
  };
  loop_ = std::make_unique<sl::SendLoop>(d);
  loop_->start(test_profile(), opts(sl::Mode::confirm));
  auto pending = [this](const std::string& opener) {
    return loop_->wait_for([&](const sl::Status& st) { return st.pending && st.pending->opener == opener; }, 20);
  };
  ASSERT_TRUE(pending("您好，后端"));
  EXPECT_EQ(loop_->approve(std::string("您好，我改过的后端")), std::nullopt);
  ASSERT_TRUE(pending("您好，前端"));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(reported.size(), 1u);  // the first went out; the second waits for the user
  }
  EXPECT_EQ(loop_->approve(), std::nullopt);
  ASSERT_TRUE(pending("您好，算法"));
  EXPECT_EQ(loop_->approve(), std::nullopt);
  ASSERT_TRUE(loop_->wait_for([](const sl::Status& st) { return st.state == "finished"; }, 20));
  loop_->join();
  EXPECT_EQ(site.sent().size(), 3u);
  EXPECT_EQ(reported, (std::vector<json>{
                          json{{"experiment_id", "exp-1"}, {"variant_id", 1}, {"opening_id", "op-1"}, {"edited", true}},
                          json{{"experiment_id", "exp-1"}, {"variant_id", 2}, {"opening_id", "op-2"}}}));

  // The send runs' recorded results, as the history keeps them.
  std::map<std::string, json> recorded;
  for (const auto& j : db->list({}).jobs) {
    const auto runs = db->job_with_runs(j.key);
    ASSERT_TRUE(runs);
    for (const auto& r : runs->second)
      if (r.kind == history::KIND_SEND) recorded[j.title] = r.result;
  }
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded["后端工程师"]["experiment"], reported[0]);
  EXPECT_EQ(recorded["后端工程师"]["opener"], "您好，后端");  // the AI's answer as it came
  EXPECT_EQ(recorded["前端工程师"]["experiment"], reported[1]);
  EXPECT_EQ(recorded["算法工程师"], go("您好，算法"));
}

TEST(JobStates, WhichEndsAreNeverOpenedAgain) {
  // Verified: the send may have been pressed.
  EXPECT_TRUE(sl::is_settled("sent") && sl::is_settled("unknown") && sl::is_settled("skipped") &&
              sl::is_settled("verified"));
  EXPECT_FALSE(sl::is_settled("failed") || sl::is_settled("drafted") || sl::is_settled("typed"));
}

}  // namespace
}  // namespace tarvelo
