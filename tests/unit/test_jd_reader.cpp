// The job-description reader on the in-memory desktop: expand, copy, scroll,
// merge, and the bridge operation around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/click_reliability.h"
#include "core/jd_reader.h"
#include "core/ocr_paddle.h"
#include "lib/clock.h"
#include "lib/json_text.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/ocr_stub.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tray/api.h"

namespace tarvelo {
namespace {

namespace fake = platform::fake;
using ocr::OcrItem;

// Answers each draw by its bounds, so that the tests do not depend on how
// many draws the pointer and wheel helpers make: uniform(a, b) gives the
// answer set for (a, b), else a; integer(-5, 5) takes the next queued jitter;
// choice and unit take queued values (else 0 and 0.5).
class KeyedRandom : public rng::Source {
 public:
  // The bounds are compared as exact doubles, so an answer applies when the caller passes the very
  // same literals, such as 0.3 and 0.8. With no answer set, the lower bound comes back, which
  // keeps the draw inside its range.
  double uniform(double a, double b) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = uniforms.find({a, b});
    return it == uniforms.end() ? a : it->second;
  }
  // Queued jitters are used up one for each draw. With the queue empty, a (-5, 5) draw falls
  // through to the map and, with no entry there, gives -5, the far end of the range. Tests that
  // queue no jitter therefore click 5 pixels left of and above the middle.
  std::int64_t integer(std::int64_t a, std::int64_t b) override {
    std::lock_guard<std::mutex> lk(mu);
    if (a == -5 && b == 5) {
      ++jitter_draws;
      if (!jitters.empty()) {
        auto v = jitters.front();
        jitters.pop_front();
        return v;
      }
    }
    auto it = integers.find({a, b});
    return it == integers.end() ? a : it->second;
  }
  // The default of 0.5 is above the 0.2 limit for the extra pause after a scroll, so a test gets
  // that pause just when it queues a small value.
  double unit() override {
    std::lock_guard<std::mutex> lk(mu);
    if (units.empty()) return 0.5;
    double v = units.front();
    units.pop_front();
    return v;
  }
  // Returns the mean and ignores the spread. It touches no shared state, so it takes no lock.
  double gauss(double mu_, double) override { return mu_; }
  // Each draw is counted by its size, even when it takes nothing from the queue. Three-way draws
  // choose the scroll speed, and with the queue empty they give 0, the fast speed. Draws of other
  // sizes get 0 and leave the queue alone, so they cannot use up a speed meant for a scroll.
  std::size_t choice(std::size_t n) override {
    std::lock_guard<std::mutex> lk(mu);
    ++choice_draws[n];
    if (n != 3 || choices.empty()) return 0;
    auto v = choices.front();
    choices.pop_front();
    return v;
  }

  // Guards the maps, queues and counters during draws, since a reading may run on a thread of its
  // own. Tests fill the fields directly, so they must do so while no reading is running.
  std::mutex mu;
  std::map<std::pair<double, double>, double> uniforms;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> integers;
  std::deque<std::int64_t> jitters;
  std::deque<double> units;
  std::deque<std::size_t> choices;
  std::map<std::size_t, int> choice_draws;
  int jitter_draws = 0;
};

using test::StubEngine;

// Uses %g so that a pause reads as it is written in the tests: 0.3 gives "0.3" and 1.25 gives
// "1.25", with no trailing zeros.
std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Runs the reader with fixed draws, a clock that moves only when something sleeps, and a stub
// engine. Sleeps and desktop events go into one timeline in the order they happen, so a test can
// check pauses against key presses without waiting in real time.
class Reader : public ::testing::Test {
 protected:
  // The desktop is reset first, and the random source, clock, hook and loader are put in place
  // before the test body makes a reading. The lambdas capture the fixture, which is why TearDown
  // has to take them out again.
  void SetUp() override {
    fake::reset();
    // No WeChat library here: every recognition goes to the stub engine.
    env_.set("ProgramFiles", app_dir_.str());
    env_.set("ProgramFiles(x86)", app_dir_.str());
    // Points the application at the empty temporary folder, where write_config later puts
    // config.json.
    env_.set("TARVELO_APP_DIR", app_dir_.str());
    // Starts from a default breaker state, so that failures counted in an earlier test cannot
    // block the clicks of this one.
    click_reliability::_set_click_breaker({});
    rand_ = std::make_shared<KeyedRandom>();
    // Each range gets its own answer, so a pause in the timeline shows which draw it came from:
    // 1.25 is the wait before the capture and after a click, 2.5 the extra pause, 0.55 the normal
    // speed and 0.75 the slow one.
    rand_->uniforms[{1.0, 2.0}] = 1.25;
    rand_->uniforms[{1.0, 3.0}] = 2.5;
    rand_->uniforms[{0.3, 0.8}] = 0.55;
    rand_->uniforms[{0.5, 1.5}] = 0.75;
    // Notches for one scroll: 4 at the fast speed and 2 at the normal speed. The slow speed turns
    // one notch.
    rand_->integers[{3, 6}] = 4;
    rand_->integers[{1, 3}] = 2;
    scoped_rng_ = std::make_unique<rng::ScopedRandom>(rand_);
    // Sleeping adds the seconds to now_ and returns at once. Deadlines worked out from this clock
    // therefore pass through recorded sleeps, not through the time the test takes.
    scoped_clock_ = std::make_unique<clock::ScopedClock>(
        [this] { return now_; },
        [this](double s) {
          std::lock_guard<std::mutex> lk(tl_mu_);
          now_ += s;
          timeline_.push_back("sleep " + fmt(s));
        });
    fake::set_event_hook([this](const fake::Event& e) {
      {
        // The lock covers the push alone and is released before hook_ runs. A hook may block or
        // call back into the program, and other threads must still be able to record meanwhile.
        std::lock_guard<std::mutex> lk(tl_mu_);
        timeline_.push_back(fake::describe(e));
      }
      if (hook_) hook_(e);
    });
    engine_ = std::make_shared<StubEngine>();
    // The loader hands out the shared engine_, so items or failures a test sets later also reach
    // an engine that is already loaded.
    ocr_paddle::_set_loader_for_tests([this](const ocr_paddle::Settings&) { return engine_; });
  }
  // Undoes the global hooks while the fixture's members still exist, since the loader, the event
  // hook and the clock all capture this.
  void TearDown() override {
    ocr_paddle::_set_loader_for_tests(nullptr);
    // Repeated here because the test that sets a short idle time may leave early at a failed
    // ASSERT, before it puts the value back itself.
    ocr_paddle::_set_idle_release_for_tests(-1);
    fake::set_event_hook(nullptr);
    scoped_clock_.reset();
    scoped_rng_.reset();
    click_reliability::_set_click_breaker({});
  }

  // Returns a copy taken under the lock, so the caller can walk through it while another thread
  // still records.
  std::vector<std::string> timeline() {
    std::lock_guard<std::mutex> lk(tl_mu_);
    return timeline_;
  }
  // The timeline cut at the start of each copy: [0] runs up to the first
  // copy; [i] holds the rest of copy i-1 and scroll i.
  std::vector<std::vector<std::string>> segments() {
    std::vector<std::vector<std::string>> out(1);
    for (const std::string& l : timeline()) {
      // Emptying the clipboard is the first step of a copy, and its event line ends in a space
      // because the text is empty. A reading with n copies gives n + 1 segments, as the first one
      // is there before any copy.
      if (l == "clipboard_set ") out.emplace_back();
      out.back().push_back(l);
    }
    return out;
  }
  // Compares whole lines, so "key_down c" does not also count "key_down ctrl".
  static int count(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), what));
  }
  static bool has(const std::vector<std::string>& lines, const std::string& what) { return count(lines, what) > 0; }
  // Counts presses of the C key, so a copy that leaves the clipboard empty is counted too.
  int copies() { return count(fake::event_lines(), "key_down c"); }
  // One event stands for one notch, so a fast scroll adds 4.
  int wheels() { return count(fake::event_lines(), "wheel -1"); }
  bool pressed_ctrl_0() { return has(fake::event_lines(), "key_down 0"); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next call reads it.
  void write_config(const std::string& json_text) { std::ofstream(app_dir_.path() / "config.json") << json_text; }

  test::TempDir app_dir_;
  test::ScopedEnv env_;
  std::shared_ptr<KeyedRandom> rand_;
  std::unique_ptr<rng::ScopedRandom> scoped_rng_;
  std::unique_ptr<clock::ScopedClock> scoped_clock_;
  double now_ = 1'700'000'000.0;
  std::mutex tl_mu_;
  std::vector<std::string> timeline_;
  // Called on the thread that raised the event, before the reader goes on. That lets a test change
  // the focus, the pointer or a cancel flag at an exact point of the reading.
  std::function<void(const fake::Event&)> hook_;
  std::shared_ptr<StubEngine> engine_;
};

// ------------------------------------------------------------ matching

TEST(ReaderKeywords, EachPlatformHasItsListAndEverythingElseGetsAllSix) {
  const std::vector<std::string> six = {"查看全部", "展开", "查看更多", "展开全部", "展开详情", "查看详情"};
  EXPECT_EQ(jd_reader::_get_expand_keywords("boss"), (std::vector<std::string>{"查看全部", "展开", "查看更多"}));
  EXPECT_EQ(jd_reader::_get_expand_keywords("lagou"),
            (std::vector<std::string>{"展开全部", "展开", "查看全部", "查看更多"}));
  EXPECT_EQ(jd_reader::_get_expand_keywords("zhilian"), (std::vector<std::string>{"展开详情", "展开", "查看全部"}));
  EXPECT_EQ(jd_reader::_get_expand_keywords("liepin"), (std::vector<std::string>{"展开", "查看详情", "查看更多"}));
  EXPECT_EQ(jd_reader::_get_expand_keywords("51job"), (std::vector<std::string>{"展开", "查看详情", "查看更多"}));
  // The lookup is exact: another letter case, a trailing space, an empty string and no platform
  // all fall back to the full list.
  for (const std::optional<std::string>& p :
       {std::optional<std::string>{"BOSS"}, std::optional<std::string>{""}, std::optional<std::string>{},
        std::optional<std::string>{"boss "}, std::optional<std::string>{"indeed"}}) {
    std::vector<std::string> got = jd_reader::_get_expand_keywords(p);
    // Six entries that include each of the six words can hold no duplicate and no stranger, so
    // this pins the set without pinning its order.
    EXPECT_EQ(got.size(), 6u) << p.value_or("(none)");
    for (const auto& w : six) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
}

TEST(ReaderKeywords, FirstBoxInOcrOrderThatHoldsAnyWordAsASubstring) {
  auto boss = jd_reader::_get_expand_keywords("boss");
  std::vector<OcrItem> items = {
      {"职位详情", 0, 0, 10, 10, 0.9},
      {"查看更多信息 >", 5, 50, 80, 20, 0.9},
      {"查看全部", 5, 90, 40, 20, 0.9},  // first word of the list, but a later box
  };
  // The order of the boxes decides, not the order of the words. The box at y 50 holds the third
  // word and wins over the one at y 90, which holds the first.
  auto hit = jd_reader::_find_text(items, boss);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->y, 50);
  // "展开" anywhere matches on every platform; exact characters only.
  std::vector<OcrItem> others = {{"展 开", 0, 0, 1, 1, 1}, {"Expand", 0, 1, 1, 1, 1}, {"点击展开描述", 0, 2, 1, 1, 1}};
  for (const char* p : {"boss", "lagou", "zhilian", "liepin", "51job", ""}) {
    auto h = jd_reader::_find_text(others, jd_reader::_get_expand_keywords(std::string(p)));
    ASSERT_TRUE(h) << p;
    EXPECT_EQ(h->y, 2) << p;
  }
  EXPECT_FALSE(jd_reader::_find_text({{"立即沟通", 0, 0, 1, 1, 1}}, boss));
  EXPECT_FALSE(jd_reader::_find_text({}, boss));
  // zhilian has no "查看更多".
  EXPECT_FALSE(jd_reader::_find_text({{"查看更多", 0, 0, 1, 1, 1}}, jd_reader::_get_expand_keywords("zhilian")));
}

// Integer halves are added to the corner: 100 + 51 / 2 = 125 and 200 + 21 / 2 = 210. A box of one
// pixel gives its own corner.
TEST(ReaderKeywords, ClickPointIsTheMiddleRoundedDown) {
  EXPECT_EQ(jd_reader::_click_point({"展开", 100, 200, 51, 21, 1}), (platform::Point{125, 210}));
  EXPECT_EQ(jd_reader::_click_point({"展开", 0, 0, 1, 1, 1}), (platform::Point{0, 0}));
  EXPECT_EQ(jd_reader::_click_point({"展开", 7, 9, 10, 4, 1}), (platform::Point{12, 11}));
}

// ------------------------------------------------------------ merging and text

TEST(ReaderMerge, TrimsSkipsBlanksAndKeepsEachLineOnceWhereItFirstOccurs) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  };
  // Lines are compared after trimming, so " b " and "b" are one line. In the third case the second
  // text adds just z, because x and y were already kept from the first. Blank lines are dropped,
  // and a result of blanks alone is the empty string.
  const std::vector<Case> cases = {
      {{"a\r\n b \n\n", "b\nc"}, "a\nb\nc"},
      {{"\u3000\u3000岗位职责\u3000", "岗位职责\n任职要求"}, "岗位职责\n任职要求"},
      {{"x\ny\nx", "y\nz\nx"}, "x\ny\nz"},
      {{"", "  \t\n\r\n\u00a0\u2003"}, ""},
      {{}, ""},
      {{"\u200b零宽\u200b"}, "\u200b零宽\u200b"},  // U+200B is not white space
      {{"\x1c a \x1f\xc2\x85", "a"}, "a"},
      {{"one\rtwo"}, "one\rtwo"},  // a lone carriage return does not split
      {{"末行无换行"}, "末行无换行"},
  };
  for (const Case& c : cases) EXPECT_EQ(jd_reader::_merge(c.texts), c.want) << c.want;
}

TEST(ReaderMerge, TextHelpers) {
  EXPECT_EQ(jd_reader::strip("\u3000 abc \u202f"), "abc");
  EXPECT_FALSE(jd_reader::has_content(" \u3000\n\t\u2028"));
  EXPECT_TRUE(jd_reader::has_content(" 。 "));
  // Characters are counted, not bytes: three characters here are seven bytes, and the emoji below
  // is one character of four bytes. A limit beyond the end returns the whole text.
  EXPECT_EQ(jd_reader::first_code_points("职位ab描述", 3), "职位a");
  EXPECT_EQ(jd_reader::first_code_points("ab", 5), "ab");
  EXPECT_EQ(jd_reader::first_code_points("😀x", 1), "😀");
}

// Text off the clipboard that is not UTF-8 counts as the characters the page
// is shown: one U+FFFD for each maximal invalid prefix, as the JSON writer
// replaces it. An overlong form of a space is no space.
TEST(ReaderMerge, InvalidBytesCountAsTheCharactersThePageGets) {
  // The full character is E4 B8 AD. Its first two bytes form one invalid prefix, so they count as
  // one character and the cut at 2 keeps both of them before z.
  const std::string cut = "a\xe4\xb8z";  // a, a cut-off 中, z
  EXPECT_EQ(jd_reader::first_code_points(cut, 2), "a\xe4\xb8");
  EXPECT_EQ(json_text::dumps(json(jd_reader::first_code_points(cut, 2))), "\"a\xef\xbf\xbd\"");
  // C0 can start no valid sequence, so it is an invalid piece by itself and AF is another. Both
  // are used up before x is reached.
  EXPECT_EQ(jd_reader::first_code_points("\xc0\xafx", 2), "\xc0\xaf");  // two bytes, two characters
  // C0 A0 would decode to a space if overlong forms were accepted. As invalid bytes they stay at
  // both ends, and the ordinary spaces inside them stay too.
  EXPECT_EQ(jd_reader::strip("\xc0\xa0 x \xc0\xa0"), "\xc0\xa0 x \xc0\xa0");
  EXPECT_FALSE(jd_reader::has_content(" \u3000 "));
  EXPECT_TRUE(jd_reader::has_content("\xc0\xa0"));
}

// ------------------------------------------------------------ the reading

TEST_F(Reader, CopiesABAAAAKeepsABAAndStopsAfterFiveScrolls) {
  const std::string A = "高级工程师\n岗位职责", B = "高级工程师\n岗位职责\n任职要求";
  // Each copy is compared with the one just before it. B differs from A, and the third copy
  // differs from B although A was seen earlier, so the count starts over. Copies 4, 5 and 6 are
  // then three unchanged ones in a row, which ends the reading after five scrolls.
  fake::script_copies({A, B, A, A, A, A, "never taken"});
  std::vector<jd_reader::Progress> seen;
  std::string text = jd_reader::read_jd(30, std::string("boss"), [&](const jd_reader::Progress& p) { seen.push_back(p); });
  EXPECT_EQ(text, "高级工程师\n岗位职责\n任职要求");
  EXPECT_EQ(copies(), 6);
  EXPECT_EQ(wheels(), 5 * 4);  // five fast scrolls of 4 notches
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().stage, "done");
  EXPECT_EQ(seen.back().scrolls, 5);
  EXPECT_EQ(seen.back().copies, 6);
  // Ctrl+0 after the last copy, then 0.3 s.
  auto tl = timeline();
  // The last five entries are the whole zoom reset, so no scroll or copy follows it.
  std::vector<std::string> tail(tl.end() - 5, tl.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"key_down ctrl", "key_down 0", "key_up 0", "key_up ctrl", "sleep 0.3"}));
}

TEST_F(Reader, APageThatNeverChangesEndsAfterThreeScrolls) {
  // The first copy has nothing to compare with. The next three are unchanged and end the loop,
  // which leaves the fifth text untouched.
  fake::script_copies({"不变的页面", "不变的页面", "不变的页面", "不变的页面", "x"});
  EXPECT_EQ(jd_reader::read_jd(), "不变的页面");
  EXPECT_EQ(copies(), 4);
  EXPECT_EQ(wheels(), 3 * 4);
  EXPECT_TRUE(pressed_ctrl_0());
}

// The send loop reads at the user's own zoom: no Ctrl+0 at the end.
TEST_F(Reader, AReadingAtTheUsersZoomLeavesItAsItIs) {
  fake::script_copies({"不变的页面", "不变的页面", "不变的页面", "不变的页面", "x"});
  // The two null arguments leave out progress reports and cancelling. The final false turns off
  // the zoom reset.
  EXPECT_EQ(jd_reader::read_jd(30, std::string("boss"), nullptr, nullptr, false), "不变的页面");
  EXPECT_EQ(copies(), 4);
  EXPECT_FALSE(pressed_ctrl_0());
}

TEST_F(Reader, GrowthShrinkAndChangeAllCountAsNewCopies) {
  // A shorter text counts as a change just as a longer one does. The fourth copy is the last
  // change and three repeats follow it, giving seven copies. The merge keeps a and b from the
  // earlier copies and adds c.
  fake::script_copies({"a", "a\nb", "b", "c\na", "c\na", "c\na", "c\na"});
  EXPECT_EQ(jd_reader::read_jd(), "a\nb\nc");
  EXPECT_EQ(copies(), 7);
}

TEST_F(Reader, ScrollLimitEndsTheLoopAndZeroScrollsCopyOnce) {
  fake::script_copies({"1", "2", "3", "4", "5"});
  // A limit of n scrolls gives n + 1 copies, since the first copy comes before any scroll. A
  // negative limit acts like zero.
  EXPECT_EQ(jd_reader::read_jd(2), "1\n2\n3");
  EXPECT_EQ(copies(), 3);
  for (int max : {0, -3}) {
    fake::clear_events();
    fake::script_copies({"只有一次"});
    EXPECT_EQ(jd_reader::read_jd(max), "只有一次");
    EXPECT_EQ(copies(), 1);
    EXPECT_EQ(wheels(), 0);
    EXPECT_TRUE(pressed_ctrl_0());
  }
}

TEST_F(Reader, CopySequenceOfKeysAndPauses) {
  fake::script_copies({"内容"});
  EXPECT_EQ(jd_reader::read_jd(0), "内容");
  // Wait, capture (no match: no click and no pause), then one copy.
  EXPECT_EQ(timeline(), (std::vector<std::string>{
                            "sleep 1.25", "clipboard_set ", "sleep 0.2", "key_down ctrl", "key_down a", "key_up a",
                            "key_up ctrl", "sleep 0.3", "key_down ctrl", "key_down c", "key_up c", "key_up ctrl",
                            "sleep 0.3", "key_down ctrl", "key_down 0", "key_up 0", "key_up ctrl", "sleep 0.3"}));
  // One capture and one recognition serve the whole reading. The default window fills the screen,
  // so the engine gets the full 1920 by 1080 picture.
  EXPECT_EQ(fake::captures(), (std::vector<fake::CaptureCall>{{false, 0, 0, 0, 0}}));
  EXPECT_EQ(engine_->calls, 1);
  EXPECT_EQ(engine_->size, (std::pair<int, int>{1920, 1080}));
}

TEST_F(Reader, SpeedsNotchesAndPauses) {
  // One speed and one unit draw are queued for each of the four scrolls: 0 is fast, 1 normal and 2
  // slow. A unit value below 0.2 adds the extra pause.
  rand_->choices = {0, 1, 2, 1};
  rand_->units = {0.5, 0.19, 0.2, 0.7};
  fake::script_copies({"1", "2", "3", "4", "5"});
  EXPECT_EQ(jd_reader::read_jd(4), "1\n2\n3\n4\n5");
  EXPECT_EQ(rand_->choice_draws[3], 4);
  auto seg = segments();
  ASSERT_EQ(seg.size(), 6u);  // before the first copy, then one per copy
  // Scroll 1: fast, 4 notches, no pause of its own.
  EXPECT_EQ(count(seg[1], "wheel -1"), 4);
  EXPECT_FALSE(has(seg[1], "sleep 0.55") || has(seg[1], "sleep 0.75") || has(seg[1], "sleep 2.5"));
  // Scroll 2: normal, 2 notches, 0.55 s; the draw 0.19 adds the extra pause.
  EXPECT_EQ(count(seg[2], "wheel -1"), 2);
  EXPECT_TRUE(has(seg[2], "sleep 0.55"));
  EXPECT_TRUE(has(seg[2], "sleep 2.5"));
  // Scroll 3: slow, 1 notch, 0.75 s; 0.2 is not below 0.2.
  EXPECT_EQ(count(seg[3], "wheel -1"), 1);
  EXPECT_TRUE(has(seg[3], "sleep 0.75"));
  EXPECT_FALSE(has(seg[3], "sleep 2.5"));
  // Scroll 4: normal again.
  EXPECT_EQ(count(seg[4], "wheel -1"), 2);
  // The speed's pause comes after the wheel and before the next copy.
  auto s2 = seg[2];
  // The reverse search finds the last notch, and base() turns it into a forward iterator just past
  // it. The search that follows can then find only a pause that comes after the wheel.
  auto last_wheel = std::find(s2.rbegin(), s2.rend(), "wheel -1").base();
  EXPECT_NE(std::find(last_wheel, s2.end(), "sleep 0.55"), s2.end());
}

TEST_F(Reader, ExpandButtonIsClickedNearItsMiddleThenTwoPauses) {
  engine_->items = {{"职位描述", 40, 40, 200, 30, 0.99}, {"展开全部", 100, 200, 51, 21, 0.97}};
  // The first jitter goes to x and the second to y, so the target is (125 + 3, 210 - 4) = (128,
  // 206).
  rand_->jitters = {3, -4};
  std::optional<platform::Point> press;
  // The pointer is read at the moment of the press, which is the place that receives the click.
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::button_down) press = platform::pointer_position();
  };
  fake::script_copies({"全文"});
  EXPECT_EQ(jd_reader::read_jd(0, std::string("lagou")), "全文");
  ASSERT_TRUE(press);
  EXPECT_LE(std::abs(press->x - (125 + 3)), 1);  // the reliable click lands within 1 px of its target
  EXPECT_LE(std::abs(press->y - (210 - 4)), 1);
  EXPECT_EQ(rand_->jitter_draws, 2);
  // After the click: 1.0-2.0 s in the expand step and again in the reading.
  auto first = segments()[0];
  // The primary button may be described by either name, so both are tried.
  auto up = std::find(first.begin(), first.end(), "button_up primary");
  if (up == first.end()) up = std::find(first.begin(), first.end(), "button_up left");
  ASSERT_NE(up, first.end());
  std::vector<std::string> after(up + 1, first.end());
  ASSERT_GE(after.size(), 2u);
  // Just the last two entries are compared, because the click itself may add pauses of its own
  // before them.
  EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
            (std::vector<std::string>{"sleep 1.25", "sleep 1.25"}));
}

TEST_F(Reader, JitterStaysWithinFivePixels) {
  engine_->items = {{"展开", 100, 200, 51, 21, 0.97}};
  // These are the two ends of the jitter range. The same value is queued twice, once for each
  // axis.
  for (int j : {-5, 5}) {
    fake::clear_events();
    rand_->jitters = {j, j};
    std::optional<platform::Point> press;
    hook_ = [&](const fake::Event& e) {
      if (e.kind == fake::EventKind::button_down) press = platform::pointer_position();
    };
    // The stub engine answers with its items whatever the picture shows, so a small black image is
    // enough.
    EXPECT_TRUE(jd_reader::_click_expand(fake::solid_image(4, 4, 0, 0, 0), std::nullopt));
    ASSERT_TRUE(press);
    EXPECT_LE(std::abs(press->x - (125 + j)), 1);
    EXPECT_LE(std::abs(press->y - (210 + j)), 1);
  }
}

TEST_F(Reader, AnOpenClickBreakerMeansNoClickAndNoPause) {
  engine_->items = {{"展开", 100, 200, 51, 21, 0.97}};
  // The breaker stays open until 600 seconds ahead on the fixture's clock, and the single wait of
  // 1.25 seconds before the click step does not reach that.
  click_reliability::_set_click_breaker({5, now_ + 600, std::nullopt});
  fake::script_copies({"正文"});
  // Output of the refused click is caught and dropped to keep it out of the test log.
  testing::internal::CaptureStdout();
  EXPECT_EQ(jd_reader::read_jd(0), "正文");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(fake::event_lines(), "button_down primary") + count(fake::event_lines(), "button_down left"), 0);
  auto first = segments()[0];
  // A click that did not happen skips both pauses after it, which leaves the opening wait alone
  // before the first copy.
  EXPECT_EQ(first, (std::vector<std::string>{"sleep 1.25"}));
}

TEST_F(Reader, PlatformDecidesWhichWordsMatch) {
  // Only this box is on the screen, and its word is in the full list but not in the one for
  // zhilian. Whether a click happens therefore shows which list was used.
  engine_->items = {{"查看更多", 300, 400, 60, 20, 0.97}};
  fake::script_copies({"x"});
  jd_reader::read_jd(0, std::string("zhilian"));
  EXPECT_FALSE(has(fake::event_lines(), "button_down primary") || has(fake::event_lines(), "button_down left"));
  fake::clear_events();
  fake::script_copies({"x"});
  jd_reader::read_jd(0, std::string("BOSS"));  // not a key: all six words
  EXPECT_TRUE(has(fake::event_lines(), "button_down primary") || has(fake::event_lines(), "button_down left"));
}

TEST_F(Reader, RecognitionMayStopAtTheFirstBoxThatHoldsAPlatformWord) {
  // Records the reader's question and answers it on a few texts.
  struct Asking : StubEngine {
    ocr_paddle::EngineResult ocr_until(const platform::Image& img, bool cls, const ocr_paddle::StopFn& stop,
                                       ocr_paddle::StageTimes* t) override {
      asked = static_cast<bool>(stop);
      answers.clear();
      // The stop function is tried here on fixed texts, apart from the items the engine returns.
      // It must match a word anywhere in the text, as the later search does, or recognition could
      // stop before the right box or run past it.
      for (const char* text : {"职位描述", "查看更多 >", "点击展开详情", "查看全部"}) answers.push_back(stop && stop(text));
      return StubEngine::ocr_until(img, cls, stop, t);
    }
    bool asked = false;
    std::vector<bool> answers;
  };
  auto engine = std::make_shared<Asking>();
  engine->items = {{"查看更多", 300, 400, 60, 20, 0.97}, {"展开详情", 100, 200, 51, 21, 0.97}};
  // Replaces the fixture's loader before the first recognition, so the engine that gets loaded is
  // the one that records the question.
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  rand_->jitters = {0, 0};
  std::optional<platform::Point> press;
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::button_down) press = platform::pointer_position();
  };
  EXPECT_TRUE(jd_reader::_click_expand(fake::solid_image(4, 4, 0, 0, 0), std::string("zhilian")));
  EXPECT_TRUE(engine->asked);
  EXPECT_EQ(engine->answers, (std::vector<bool>{false, false, true, true}));  // zhilian has no 查看更多
  ASSERT_TRUE(press);
  EXPECT_LE(std::abs(press->x - 125), 1);  // the second box, as when everything is read
  EXPECT_LE(std::abs(press->y - 210), 1);
  engine->asked = false;
  EXPECT_TRUE(jd_reader::_click_expand(fake::solid_image(4, 4, 0, 0, 0), std::nullopt));
  EXPECT_EQ(engine->answers, (std::vector<bool>{false, true, true, true}));  // all six words
}

TEST_F(Reader, ProgressSaysWhenTheOcrEngineIsLoaded) {
  auto stages = [&] {
    // Stages are noted for one reading without scrolls, so the lists hold no repeats from the
    // loop.
    std::vector<std::string> seen;
    fake::script_copies({"x"});
    jd_reader::read_jd(0, std::nullopt, [&](const jd_reader::Progress& p) { seen.push_back(p.stage); });
    return seen;
  };
  // Loading is reported from inside the expand step, and the stage then returns to "expanding".
  // That is why the name appears on both sides of "loading_ocr".
  const std::vector<std::string> loading = {"waiting", "capturing", "expanding", "loading_ocr", "expanding",
                                            "copying",  "merging",   "done"};
  const std::vector<std::string> kept = {"waiting", "capturing", "expanding", "copying", "merging", "done"};
  EXPECT_EQ(stages(), loading);  // the first reading loads it
  EXPECT_EQ(stages(), kept);     // the next one finds it loaded
  // Let go after the idle time: the next reading loads it again and says so.
  ocr_paddle::_set_idle_release_for_tests(0.01);
  // Waits in real time, up to 500 times 10 ms, because the engine is let go outside this thread's
  // control. The loop ends as soon as the engine is gone.
  for (int i = 0; i < 500 && ocr_paddle::loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(ocr_paddle::loaded());
  // The short idle time is taken back before the next reading, so it cannot affect the engine
  // which that reading loads.
  ocr_paddle::_set_idle_release_for_tests(-1);
  EXPECT_EQ(stages(), loading);
  // Each of the three readings recognises once. The count carries on across the reload because the
  // loader returns the same stub object.
  EXPECT_EQ(engine_->calls, 3);
}

// ------------------------------------------------------------ the window it reads

platform::FocusedWindow window(std::uint64_t id, const std::string& title, const std::string& app, int x = 0,
                               int y = 0, int w = 1920, int h = 1080) {
  // By default the window covers the whole 1920 by 1080 screen, so box positions need no shift
  // unless a test passes a smaller rectangle.
  platform::FocusedWindow f;
  f.id = id;
  f.title = title;
  f.app = app;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  return f;
}

TEST_F(Reader, OnlyABrowserWindowThatIsNotTarvelosOwnPageIsRead) {
  struct Case {
    const char* what;
    std::optional<platform::FocusedWindow> focused;
    std::string refusal;  // "" : read
  };
  // The program name decides for known browsers, even when the title does not name one, and a
  // window with no program name is read. Tarvelo's own page is refused although it is open in a
  // browser, so the title has to be looked at as well.
  const std::vector<Case> cases = {
      {"no window has the focus", std::nullopt, "没有找到要读取的窗口"},
      {"Tarvelo's own page", window(7, "整份职位 · Tarvelo - Chromium", "chromium"), "Tarvelo 自己的页面"},
      {"Tarvelo's page in Edge", window(7, "概览 · Tarvelo - 个人 - Microsoft Edge", "msedge.exe"), "Tarvelo 自己的页面"},
      {"a terminal", window(8, "root@host: ~", "xterm"), "当前窗口“root@host: ~”不是浏览器"},
      {"a file manager", window(8, "下载", "explorer.exe"), "不是浏览器"},
      {"Chrome on Windows", window(9, "高级后端开发工程师 - BOSS直聘 - Google Chrome", "chrome.exe"), ""},
      {"Firefox", window(9, "职位详情 — Mozilla Firefox", "firefox"), ""},
      {"360", window(9, "职位详情 - 360安全浏览器", "360se.exe"), ""},
      {"QQ browser", window(9, "职位详情", "qqbrowser.exe"), ""},
      {"a program that cannot be told", window(9, "职位详情", ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::clear_events();
    fake::set_focused_window(c.focused);
    fake::script_copies({"职位正文"});
    if (c.refusal.empty()) {
      EXPECT_EQ(jd_reader::read_jd(0), "职位正文");
      continue;
    }
    try {
      // Reached just for windows that must be refused. The failure below it reports a reading that
      // went through without an exception.
      jd_reader::read_jd();
      ADD_FAILURE() << "read";
    } catch (const jd_reader::ReadStopped& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("请在倒计时结束前点一下"), std::string::npos) << e.what();
    }
    // Refused at once: nothing was captured, clicked, copied or scrolled.
    EXPECT_TRUE(fake::event_lines().empty());
    EXPECT_TRUE(fake::captures().empty());
  }
}

TEST_F(Reader, TheExpandButtonIsLookedForOnlyInsideTheWindowRead) {
  // The job page on the left half; Tarvelo's page, which says "展开" too, on the right.
  fake::set_focused_window(window(9, "职位详情 - Chromium", "chromium", 0, 0, 960, 1080));
  // The box starts at x 1100, beyond the 960 pixels of the window, so it must be passed over even
  // though its text holds a matching word.
  engine_->items = {{"点击“展开”、滚动并复制全文", 1100, 300, 300, 24, 0.98}};
  fake::script_copies({"职位正文"});
  EXPECT_EQ(jd_reader::read_jd(0), "职位正文");
  // The engine saw only the window's part of the screen, and a box it would
  // place beyond that part is not clicked.
  EXPECT_EQ(engine_->size, (std::pair<int, int>{960, 1080}));
  EXPECT_FALSE(has(fake::event_lines(), "button_down primary") || has(fake::event_lines(), "button_down left"));

  // A window further right: its boxes are placed on the screen.
  fake::clear_events();
  fake::set_focused_window(window(9, "职位详情 - Chromium", "chromium", 960, 0, 960, 1080));
  // Positions are relative to the captured window. The middle is 400 + 80 / 2 = 440 across and 600
  // + 24 / 2 = 612 down, and the window's left edge at 960 moves the click to x 1400.
  engine_->items = {{"展开全部", 400, 600, 80, 24, 0.98}};
  std::optional<platform::Point> press;
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::button_down) press = platform::pointer_position();
  };
  fake::script_copies({"职位正文"});
  jd_reader::read_jd(0);
  ASSERT_TRUE(press);
  // The tolerance of 6 is up to 5 pixels of jitter plus 1 pixel for where the click lands. No
  // jitter is queued here, so both draws give -5.
  EXPECT_LE(std::abs(press->x - (960 + 440)), 6);
  EXPECT_LE(std::abs(press->y - 612), 6);
}

TEST_F(Reader, AnotherWindowTakingTheFocusStopsTheReadingBeforeItsNextAction) {
  int copies_seen = 0;
  hook_ = [&](const fake::Event& e) {
    // The focus changes as the C key of the first copy is released. The reader has to notice it
    // before it scrolls, or the wheel would turn in the other window.
    if (e.kind == fake::EventKind::key_up && e.text == "c" && ++copies_seen == 1)
      fake::set_focused_window(window(20, "微信", "wechat"));
  };
  fake::script_copies({"1", "2", "3"});
  try {
    jd_reader::read_jd();
    ADD_FAILURE() << "read on";
  } catch (const jd_reader::ReadStopped& e) {
    EXPECT_NE(std::string(e.what()).find("读取中当前窗口换成了“微信”，已停止"), std::string::npos) << e.what();
  }
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(wheels(), 0);
  // The zoom reset is left out as well, because the keys would go to the window that now has the
  // focus.
  EXPECT_FALSE(pressed_ctrl_0());

  // Losing the focus to nothing (the desktop) stops it too.
  fake::clear_events();
  copies_seen = 0;
  fake::set_focused_window(fake::default_focused_window());
  hook_ = [&](const fake::Event& e) {
    // The focus is lost during the first scroll, so this checks the point between scrolling and
    // the second copy.
    if (e.kind == fake::EventKind::wheel) fake::set_focused_window(std::nullopt);
  };
  fake::script_copies({"1", "2", "3"});
  EXPECT_THROW(jd_reader::read_jd(), jd_reader::ReadStopped);
  EXPECT_EQ(copies(), 1);
  EXPECT_FALSE(pressed_ctrl_0());
}

TEST_F(Reader, ACancelledReadingStopsAtItsNextAction) {
  std::atomic<bool> cancel{false};
  hook_ = [&](const fake::Event& e) {
    // The flag is raised in the middle of a copy. The reader asks the cancel function before its
    // next action, so no scroll follows and the zoom is left alone.
    if (e.kind == fake::EventKind::key_up && e.text == "c") cancel = true;
  };
  fake::script_copies({"1", "2", "3"});
  EXPECT_THROW(jd_reader::read_jd(30, std::nullopt, nullptr, [&] { return cancel.load(); }),
               jd_reader::ReadCancelled);
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(wheels(), 0);
  EXPECT_FALSE(pressed_ctrl_0());
}

TEST_F(Reader, AnOcrFailureEndsTheReadingBeforeAnyCopy) {
  // The failure comes from the search for the expand button, which runs before the first copy. The
  // exception passes through read_jd, so a broken engine is not taken for a page without a button.
  engine_->fail = true;
  EXPECT_THROW(jd_reader::read_jd(), std::runtime_error);
  EXPECT_EQ(copies(), 0);
  EXPECT_FALSE(pressed_ctrl_0());
}

TEST_F(Reader, FailSafeDuringTheReadingStopsItWithoutCtrl0) {
  int copies_seen = 0;
  // The corner of the screen triggers the fail-safe. It is reached during the second copy, which
  // shows that a reading already under way stops too, with no further key press.
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::key_up && e.text == "c" && ++copies_seen == 2) fake::set_pointer(0, 0);
  };
  fake::script_copies({"1", "2", "3"});
  EXPECT_THROW(jd_reader::read_jd(), platform::FailSafe);
  EXPECT_EQ(copies(), 2);
  EXPECT_FALSE(pressed_ctrl_0());
}

TEST_F(Reader, EmptyClipboardCopiesAreEmptyTexts) {
  // A missing clipboard text counts as an empty one, and the usual rule of three unchanged copies
  // then ends the reading.
  fake::script_copies({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(jd_reader::read_jd(), "");
  EXPECT_EQ(copies(), 4);  // empty, then three unchanged empties
}

// ------------------------------------------------------------ the bridge operation

TEST_F(Reader, ReadJobAnswersTheTextCutTo5000CodePoints) {
  std::string longline;
  // One-byte and three-byte characters take turns, so a cut made by bytes would give another
  // length or split a character. The heading and its line break take 3 of the 5000 characters,
  // which leaves 4997 for the long line.
  for (int i = 0; i < 6000; ++i) longline += (i % 2 ? "字" : "a");
  // Each copy empties the clipboard first: script the unchanged copies too.
  fake::script_copies({"标题\n" + longline, "标题\n" + longline, "标题\n" + longline, "标题\n" + longline});
  api::BridgeAPI bridge;
  json r = bridge.read_job();
  ASSERT_EQ(r["ok"], true) << r.dump();
  std::string text = r["text"].get<std::string>();
  EXPECT_EQ(text, jd_reader::first_code_points("标题\n" + longline, 5000));
  EXPECT_EQ(jd_reader::first_code_points(text, 6000), text);
  std::size_t cps = 0;
  // Bytes of the form 10xxxxxx continue a character. Counting the others gives the number of
  // characters without using the helper under test.
  for (unsigned char c : text) cps += (c & 0xC0) != 0x80;
  EXPECT_EQ(cps, 5000u);

  // The reading is in the job history with the text the page got.
  auto page = bridge.history->list({});
  // The listing must hold exactly one job before its first entry is used below.
  ASSERT_EQ(page.total, 1);
  EXPECT_EQ(page.jobs[0].description, text);
  auto runs = bridge.history->job_with_runs(page.jobs[0].key)->second;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].kind, "read_job");
  EXPECT_EQ(runs[0].result["copies"], 4);
}

TEST_F(Reader, ReadJobWithNothingCopiedSaysSo) {
  api::BridgeAPI bridge;
  fake::script_copies({std::nullopt});
  json r = bridge.read_job();
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "未读取到内容"}}));
  EXPECT_EQ(bridge.history->list({}).total, 0) << "nothing read, nothing recorded";
  // The copies hold characters, but white space alone counts as nothing read and gives the same
  // answer as an empty clipboard.
  fake::script_copies({" \n\u3000", " \n\u3000", " \n\u3000", " \n\u3000"});
  EXPECT_EQ(bridge.read_job(), (json{{"ok", false}, {"error", "未读取到内容"}}));
  json p = bridge.read_job_progress();
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["outcome"], "empty");
}

TEST_F(Reader, ReadJobTakesThePlatformFromTheSettings) {
  engine_->items = {{"查看更多", 300, 400, 60, 20, 0.97}};
  api::BridgeAPI bridge;
  // The settings are written after the bridge was made and changed again between two readings, so
  // each reading has to take the platform afresh.
  write_config(R"({"platform": "zhilian"})");
  fake::script_copies({"x"});
  EXPECT_EQ(bridge.read_job()["ok"], true);
  EXPECT_FALSE(has(fake::event_lines(), "button_down primary") || has(fake::event_lines(), "button_down left"));
  fake::clear_events();
  write_config(R"({"platform": "boss"})");
  fake::script_copies({"x"});
  EXPECT_EQ(bridge.read_job()["ok"], true);
  EXPECT_TRUE(has(fake::event_lines(), "button_down primary") || has(fake::event_lines(), "button_down left"));
}

TEST_F(Reader, ReadJobTurnsFailuresIntoErrorAnswers) {
  api::BridgeAPI bridge;
  hook_ = [&](const fake::Event& e) {
    // This is the bottom right corner of the 1920 by 1080 screen, the opposite one to the corner
    // used in the other tests.
    if (e.kind == fake::EventKind::key_up && e.text == "c") fake::set_pointer(1919, 1079);
  };
  fake::script_copies({"1", "2"});
  json r = bridge.read_job();
  EXPECT_EQ(r["ok"], false);
  ASSERT_TRUE(r["error"].is_string());
  EXPECT_FALSE(r["error"].get<std::string>().empty());
  EXPECT_FALSE(pressed_ctrl_0());
  EXPECT_EQ(bridge.read_job_progress()["outcome"], "error");

  hook_ = nullptr;
  // The pointer has to leave the corner first, or the fail-safe could end the next reading before
  // the engine's error is reached.
  fake::set_pointer(500, 500);
  engine_->fail = true;
  engine_->fail_message = "模型损坏";
  // The engine's own message is passed on unchanged as the error.
  EXPECT_EQ(bridge.read_job(), (json{{"ok", false}, {"error", "模型损坏"}}));
}

TEST_F(Reader, ReadJobCanBeCancelledAndSaysWhyAReadingWasRefused) {
  api::BridgeAPI bridge;
  // Cancelling with nothing running is no error. The answer says that there was no reading to
  // stop.
  EXPECT_EQ(bridge.read_job_cancel(), (json{{"ok", true}, {"running", false}}));
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::key_up && e.text == "c") {
      // The cancel call is made from within the reading, on its own thread, so it must return
      // without waiting for the reading to end.
      EXPECT_EQ(bridge.read_job_cancel()["running"], true);
    }
  };
  fake::script_copies({"1", "2", "3"});
  json r = bridge.read_job();
  // The whole answer is compared. The extra flag lets the caller tell a cancelled reading from a
  // failed one without looking at the text.
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "已取消读取"}, {"cancelled", true}}));
  EXPECT_EQ(bridge.read_job_progress()["outcome"], "cancelled");
  EXPECT_FALSE(pressed_ctrl_0());

  // Tarvelo's own page has the focus: refused with what to do, nothing pressed.
  hook_ = nullptr;
  fake::clear_events();
  fake::set_focused_window(window(5, "整份职位 · Tarvelo - Chromium", "chromium"));
  r = bridge.read_job();
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("Tarvelo 自己的页面"), std::string::npos) << r.dump();
  EXPECT_TRUE(fake::event_lines().empty());

  // The fail-safe, in the user's words, with the platform's own kept as the detail.
  fake::set_focused_window(fake::default_focused_window());
  hook_ = [&](const fake::Event& e) {
    if (e.kind == fake::EventKind::key_up && e.text == "c") fake::set_pointer(0, 0);
  };
  fake::script_copies({"1", "2"});
  // This reading follows a cancelled one on the same bridge and ends with the fail-safe message,
  // so the earlier cancel request did not carry over.
  r = bridge.read_job();
  EXPECT_EQ(r["error"], "鼠标移到了屏幕角落，已停止");
  EXPECT_TRUE(r["detail"].is_string());
}

TEST_F(Reader, ASecondReadingWhileOneRunsIsRefusedAtOnce) {
  api::BridgeAPI bridge;
  // The first promise tells the test that the reading has reached its copy, and the second holds
  // it there. Together they make the overlap certain without any timed waiting.
  std::promise<void> inside, release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<bool> first_event{true};
  hook_ = [&](const fake::Event& e) {
    // Later copies raise the same event. The exchange lets just the first one in, since setting a
    // promise twice throws.
    if (e.kind == fake::EventKind::clipboard_set && first_event.exchange(false)) {
      inside.set_value();
      release_f.wait();
    }
  };
  fake::script_copies({"正在读取的内容", "正在读取的内容", "正在读取的内容", "正在读取的内容"});
  // The async policy is needed. A deferred call would not start until get(), and the wait on the
  // next line would then never end.
  auto first = std::async(std::launch::async, [&] { return bridge.read_job(); });
  inside.get_future().wait();
  // Runs on the test's thread while the first reading is held. It must answer without waiting,
  // because the release comes later on this same thread.
  json busy = bridge.read_job();
  EXPECT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["error"], "正在读取另一份职位描述，请等它完成后再试");
  json p = bridge.read_job_progress();
  EXPECT_EQ(p["running"], true);
  EXPECT_EQ(p["stage"], "copying");
  EXPECT_EQ(p["scrolls"], 0);
  // Must come before get(), which waits for the held reading. The checks above use EXPECT for the
  // same reason: leaving early would make the future's destructor wait for a reading that nothing
  // releases.
  release.set_value();
  json r = first.get();
  EXPECT_EQ(r, (json{{"ok", true}, {"text", "正在读取的内容"}}));
  p = bridge.read_job_progress();
  EXPECT_EQ(p["running"], false);
  EXPECT_EQ(p["outcome"], "ok");
  EXPECT_EQ(p["stage"], "done");
  // Four equal copies mean three scrolls, and the figures stay readable after the reading has
  // ended.
  EXPECT_EQ(p["scrolls"], 3);
  // Free again afterwards.
  fake::script_copies({"再读一次"});
  EXPECT_EQ(bridge.read_job()["ok"], true);
}

}  // namespace
}  // namespace tarvelo
