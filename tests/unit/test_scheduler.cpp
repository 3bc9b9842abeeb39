// The send scheduler on an injected clock, sleeper and random source, in a
// fixed time zone (UTC+8, no daylight saving) so that local dates differ
// from UTC dates around midnight.
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/damaged_files.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"

namespace tarvelo {
namespace {

namespace sch = scheduler;
using Kind = rng::Scripted::Kind;

// Seconds since the epoch for a local date and time. The result depends on TZ, so it must be
// called after SetUp has set the zone.
double at(int y, int mo, int d, int h, int mi, double s = 0) {
  return clock::local_to_epoch(y, mo, d, h, mi, s);
}

// Every time and draw the scheduler sees comes from the test: the clock is set by hand and the
// random source is installed per test through ScopedRandom.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "CST-8");  // China's time as a POSIX rule: no zone database needed
    env_.set("TARVELO_APP_DIR", dir_.str());
    // Noon on 20 December 2026 is the starting time. Tests that do not set the clock rely on it,
    // both for the counter's date key and for the time in the names of files kept aside.
    clock_.set(at(2026, 12, 20, 12, 0));
  }

  // A strict script: any draw beyond it fails the test with an exception.
  std::shared_ptr<rng::Scripted> script(std::vector<std::int64_t> offsets) {
    // One value is queued for each window start to be drawn, in minutes from the nominal time.
    // Strict mode catches a draw too many, and pending() in the tests catches one too few.
    auto s = std::make_shared<rng::Scripted>(true);
    for (auto o : offsets) s->integer_next(o);
    return s;
  }
  void write_counter(const std::string& text) {
    files::write_file_atomic(dir_.path() / "daily_count.json", text);
  }
  std::string counter_text() { return files::read_file(dir_.path() / "daily_count.json"); }

  test::ScopedEnv env_;
  test::TempDir dir_;
  clock::ManualClock clock_;
  clock::ScopedClock installed_ = clock_.install();
};

// A window stays the next one until its latest possible start, the nominal time plus 30 minutes.
// For 9:10 that is 9:40: at 9:39:59 it is still the answer, and at 9:40:00 the answer is 13:50.
// From 22:00 on, nothing is left today.
TEST_F(SchedulerTest, NextWindowFollowsTheTableAtItsBoundaries) {
  struct Case {
    int h, m, s;
    std::optional<sch::HourMinute> want;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, sch::HourMinute{9, 10}},    {9, 39, 59, sch::HourMinute{9, 10}},
      {9, 40, 0, sch::HourMinute{13, 50}},  {14, 19, 59, sch::HourMinute{13, 50}},
      {14, 20, 0, sch::HourMinute{19, 40}}, {20, 9, 59, sch::HourMinute{19, 40}},
      {20, 10, 0, sch::HourMinute{21, 30}}, {21, 59, 59, sch::HourMinute{21, 30}},
      {22, 0, 0, std::nullopt},             {23, 59, 59, std::nullopt},
  };
  auto s = script({});  // next_window draws nothing
  rng::ScopedRandom r(s);
  for (const auto& c : cases) {
    clock_.set(at(2026, 12, 20, c.h, c.m, c.s));
    auto got = sch::next_window();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.h << ":" << c.m << ":" << c.s;
    if (got) {
      EXPECT_EQ(got->hour, c.want->hour) << c.h << ":" << c.m << ":" << c.s;
      EXPECT_EQ(got->minute, c.want->minute) << c.h << ":" << c.m << ":" << c.s;
    }
  }
}

// The present time of day, 3:17:42.5, must leave no trace in the result. The draw of -30 turns
// 9:10 into 8:40 and that of 30 into 9:40, both at whole minutes.
TEST_F(SchedulerTest, WindowStartIsTodayAtTheNominalTimeShiftedByADrawnWholeMinute) {
  auto s = script({-30, 30, 0, 30});
  rng::ScopedRandom r(s);
  clock_.set(at(2026, 12, 20, 3, 17, 42.5));
  EXPECT_DOUBLE_EQ(sch::window_start(9, 10), at(2026, 12, 20, 8, 40));
  EXPECT_DOUBLE_EQ(sch::window_start(9, 10), at(2026, 12, 20, 9, 40));
  EXPECT_DOUBLE_EQ(sch::window_start(13, 50), at(2026, 12, 20, 13, 50));
  // The latest start of the last window stays on the same day.
  EXPECT_DOUBLE_EQ(sch::window_start(21, 30), at(2026, 12, 20, 22, 0));
  auto log = s->log();
  ASSERT_EQ(log.size(), 4u);
  // rfind with position 0 tests for a prefix: each draw must have been asked for as a whole number
  // from -30 upwards.
  for (const auto& entry : log) EXPECT_EQ(entry.rfind("integer(-30", 0), 0u) << entry;
}

// A window lasts an hour from its drawn start. The first one starts between 8:40 and 9:40 and so
// ends between 9:40 and 10:40, which puts 9:40 inside it for every draw.
TEST_F(SchedulerTest, CanSendAtTheEndOfTheFirstWindowsLatestStartWhateverTheDraw) {
  for (std::int64_t offset : {-30, -1, 0, 17, 30}) {
    clock_.set(at(2026, 12, 20, 9, 40, 0));
    auto s = script({offset});
    rng::ScopedRandom r(s);
    EXPECT_TRUE(sch::can_send()) << offset;
    EXPECT_EQ(s->pending(), 0u) << "the later windows are not drawn";
    EXPECT_EQ(s->log().size(), 1u);
  }
}

// Windows are drawn in order until one holds the present time, so a true case lists the draws up
// to that window and a false one lists all four. At 15:20 with {0, 30}, the first window is 9:10
// to 10:10 and the second 14:20 to 15:20, whose end still counts.
TEST_F(SchedulerTest, CanSendIncludesBothEndsOfAWindowAndNothingBeyond) {
  struct Case {
    int h, m;
    double s;
    std::vector<std::int64_t> offsets;
    bool want;
  };
  const std::vector<Case> cases = {
      {8, 40, 0, {-30}, true},                 // earliest start itself
      {8, 39, 59.5, {-30, -30, -30, -30}, false},
      {10, 40, 0, {30}, true},                 // latest end itself
      {10, 40, 0.25, {30, -30, -30, -30}, false},
      {14, 20, 0, {30, 30}, true},             // second window's latest start
      {15, 20, 0, {0, 30}, true},
      {21, 10, 0, {0, 0, 30}, true},           // third window's latest end
      {21, 0, 0, {0, 0, 0, -30}, true},        // last window's earliest start
      {23, 0, 0, {0, 0, 0, 30}, true},         // last window's latest end
      {23, 0, 1, {30, 30, 30, 30}, false},
  };
  for (const auto& c : cases) {
    clock_.set(at(2026, 12, 20, c.h, c.m, c.s));
    auto s = script(c.offsets);
    rng::ScopedRandom r(s);
    EXPECT_EQ(sch::can_send(), c.want) << c.h << ":" << c.m << ":" << c.s;
    // Nothing left in the script means that exactly the listed windows were drawn; a draw beyond
    // them would have thrown.
    EXPECT_EQ(s->pending(), 0u) << c.h << ":" << c.m << ":" << c.s;
  }
}

// With shifts of up to 30 minutes and a length of one hour, the windows can reach from 8:40 to
// 10:40, 13:20 to 15:20, 19:10 to 21:10 and 21:00 to 23:00. The times here lie outside all four
// spans.
TEST_F(SchedulerTest, CanSendIsFalseOutsideEverySpanWhateverTheDraws) {
  for (auto [h, m] : std::vector<std::pair<int, int>>{{8, 0}, {11, 0}, {16, 0}, {23, 30}, {0, 5}}) {
    for (std::int64_t offset : {-30, 0, 30}) {
      clock_.set(at(2026, 12, 20, h, m));
      auto s = script({offset, offset, offset, offset});
      rng::ScopedRandom r(s);
      EXPECT_FALSE(sch::can_send()) << h << ":" << m << " offset " << offset;
    }
  }
}

TEST_F(SchedulerTest, QuotaOf85StopsSendingAndCountsAboveGoNegative) {
  clock_.set(at(2026, 12, 20, 9, 40));
  // One draw for three calls of can_send: the first uses it, and the other two must return on the
  // quota before asking for a window, or the strict script would throw.
  auto s = script({0});
  rng::ScopedRandom r(s);

  write_counter(R"({"2026-12-20": 84})");
  EXPECT_EQ(sch::remaining_today(), 1);
  EXPECT_TRUE(sch::can_send());

  write_counter(R"({"2026-12-20": 85})");
  EXPECT_EQ(sch::count_today(), 85);
  EXPECT_EQ(sch::remaining_today(), 0);
  EXPECT_FALSE(sch::can_send());

  write_counter(R"({"2026-12-20": 90})");
  // The remaining figure is a plain difference, 85 - 90 = -5, and is not held at zero, so callers
  // must test for more than zero and not for equality.
  EXPECT_EQ(sch::remaining_today(), -5);
  EXPECT_FALSE(sch::can_send());
  EXPECT_EQ(s->log().size(), 1u) << "no window is drawn once the quota is used up";
}

// A limit counts when it is a whole number of at least 0, and then the smaller of it and 85
// applies. Zero is a real limit that stops all sending. A fraction, a negative number, a text or
// null is no limit and leaves 85.
TEST_F(SchedulerTest, TheUsersDailyLimitBoundsTheQuotaBelowTheProgramsOwn) {
  struct Case {
    const char* what;
    json limit;
    std::int64_t quota;
  };
  const std::vector<Case> cases = {
      {"lower", 10, 10},          {"zero", 0, 0},         {"equal", 85, 85},
      {"higher", 200, 85},        {"whole float", 20.0, 20}, {"fraction", 2.5, 85},
      {"negative", -1, 85},       {"text", "10", 85},     {"null", nullptr, 85},
  };
  for (const auto& c : cases) EXPECT_EQ(sch::quota_for(c.limit), c.quota) << c.what;

  // Read from the settings afresh; without a settings file the program's own.
  EXPECT_EQ(sch::daily_quota(), 85);
  files::write_file_atomic(dir_.path() / "config.json", R"({"daily_limit": 10})");
  EXPECT_EQ(sch::daily_quota(), 10);

  // The send loop stops at the lower quota, while the status's remaining
  // figure stays the program's own.
  clock_.set(at(2026, 12, 20, 9, 40));
  // Again a single draw: the second can_send has to stop at the user's limit before any window is
  // drawn.
  auto s = script({0});
  rng::ScopedRandom r(s);
  write_counter(R"({"2026-12-20": 9})");
  EXPECT_EQ(sch::quota_remaining(), 1);
  EXPECT_TRUE(sch::can_send());
  write_counter(R"({"2026-12-20": 10})");
  EXPECT_EQ(sch::quota_remaining(), 0);
  // 85 - 10 = 75: remaining_today takes no account of the user's limit, so it must not be used to
  // decide whether to send.
  EXPECT_EQ(sch::remaining_today(), 75);
  EXPECT_FALSE(sch::can_send());
}

// At 23:00 no window is left, so the wait runs to the first window of the next day, with one draw
// for its start. From 28 February 2028 with a draw of 30 it ends on the 29th at 9:40, a sleep of
// 10 h 40 min or 38400 seconds.
TEST_F(SchedulerTest, WaitAfterTheLastWindowCrossesTheEndOfAMonthAndAYear) {
  struct Case {
    int y, mo, d;
    std::int64_t offset;
    int ny, nmo, nd, nh, nmi;
  };
  const std::vector<Case> cases = {
      {2026, 1, 31, -30, 2026, 2, 1, 8, 40},
      {2026, 4, 30, 0, 2026, 5, 1, 9, 10},
      {2028, 2, 28, 30, 2028, 2, 29, 9, 40},  // leap year
      {2027, 2, 28, 30, 2027, 3, 1, 9, 40},
      {2026, 12, 31, 30, 2027, 1, 1, 9, 40},
      {2026, 12, 31, -30, 2027, 1, 1, 8, 40},
  };
  for (const auto& c : cases) {
    double now = at(c.y, c.mo, c.d, 23, 0);
    clock_.set(now);
    // The clock records every sleep; without this the next case would still see the one before.
    clock_.clear_sleeps();
    auto s = script({c.offset});
    rng::ScopedRandom r(s);
    sch::wait_for_next_window();
    ASSERT_EQ(clock_.sleeps().size(), 1u);
    double want = at(c.ny, c.nmo, c.nd, c.nh, c.nmi);
    EXPECT_DOUBLE_EQ(clock_.sleeps()[0], want - now) << c.y << "-" << c.mo << "-" << c.d;
    // A sleep moves the manual clock forward, so its time after the call is the moment of waking.
    auto woke = clock::local_time(clock_.now());
    EXPECT_EQ(woke.year, c.ny);
    EXPECT_EQ(woke.month, c.nmo);
    EXPECT_EQ(woke.day, c.nd);
    EXPECT_EQ(woke.hour, c.nh);
    EXPECT_EQ(woke.minute, c.nmi);
  }
  // From 22:00 the longest wait is 11 h 40 min.
  clock_.set(at(2026, 12, 20, 22, 0));
  clock_.clear_sleeps();
  auto s = script({30});
  rng::ScopedRandom r(s);
  sch::wait_for_next_window();
  ASSERT_EQ(clock_.sleeps().size(), 1u);
  // 22:00 to 9:40 the next morning, which is 42000 seconds.
  EXPECT_DOUBLE_EQ(clock_.sleeps()[0], (11 * 60 + 40) * 60.0);
}

// At 9:20 the next window is still the 9:10 one, and its drawn start decides. A draw of 10 gives
// 9:20, which is now, so no sleep; 11 gives 9:21, a sleep of 60 seconds, or of 29.5 when the clock
// already stands at 9:20:30.5.
TEST_F(SchedulerTest, WaitInsideAWindowSleepsOnlyUntilAStartStillAhead) {
  struct Case {
    double s;
    std::int64_t offset;
    std::optional<double> sleep;
  };
  const std::vector<Case> cases = {
      {0, -30, std::nullopt}, {0, 0, std::nullopt},   {0, 10, std::nullopt},  // start at or before now
      {0, 11, 60.0},          {0, 30, 1200.0},        {30.5, 11, 29.5},
  };
  for (const auto& c : cases) {
    clock_.set(at(2026, 12, 20, 9, 20, c.s));
    clock_.clear_sleeps();
    auto s = script({c.offset});
    rng::ScopedRandom r(s);
    sch::wait_for_next_window();
    if (!c.sleep) {
      EXPECT_TRUE(clock_.sleeps().empty()) << "offset " << c.offset;
    } else {
      ASSERT_EQ(clock_.sleeps().size(), 1u) << "offset " << c.offset;
      // The sleep is the difference of two large epoch values, so it is compared with a small
      // tolerance.
      EXPECT_NEAR(clock_.sleeps()[0], *c.sleep, 1e-6) << "offset " << c.offset;
    }
  }
}

// Compares the exact text of the file: the order of members, the other days, a member that is no
// date and the unescaped Chinese characters must all survive an increment.
TEST_F(SchedulerTest, IncrementCreatesTheFileAndAppendsNewDatesAfterTheOldOnes) {
  EXPECT_EQ(sch::count_today(), 0);
  EXPECT_EQ(sch::remaining_today(), 85);
  sch::increment_count();
  EXPECT_EQ(counter_text(), R"({"2026-12-20": 1})");
  sch::increment_count();
  EXPECT_EQ(counter_text(), R"({"2026-12-20": 2})");

  write_counter("{\"2026-12-19\": 4, \"备注\": \"周日\", \"2026-12-20\": 7}");
  sch::increment_count();
  EXPECT_EQ(counter_text(), "{\"2026-12-19\": 4, \"备注\": \"周日\", \"2026-12-20\": 8}");

  clock_.set(at(2026, 12, 21, 10, 0));
  EXPECT_EQ(sch::count_today(), 0) << "a day without a member counts 0";
  sch::increment_count();
  EXPECT_EQ(counter_text(),
            "{\"2026-12-19\": 4, \"备注\": \"周日\", \"2026-12-20\": 8, \"2026-12-21\": 1}");
}

// The date key follows the local zone. One second takes the count from 1 to 0 although the UTC
// date does not change, because the new key has no member yet.
TEST_F(SchedulerTest, TheDayRollsAtLocalMidnightNotAtUtcMidnight) {
  // 23:59:59 local on 20 December is 15:59:59 UTC.
  clock_.set(at(2026, 12, 20, 23, 59, 59));
  EXPECT_EQ(sch::today_key(), "2026-12-20");
  sch::increment_count();
  EXPECT_EQ(sch::count_today(), 1);
  clock_.advance(1);  // 00:00:00 local on the 21st, still the 20th in UTC
  EXPECT_EQ(sch::today_key(), "2026-12-21");
  EXPECT_EQ(sch::count_today(), 0);
  EXPECT_EQ(sch::remaining_today(), 85);
  clock_.set(at(2027, 1, 1, 0, 0, 0));
  EXPECT_EQ(sch::today_key(), "2027-01-01");
}

// The bad contents are broken JSON, an empty file, a file cut short and bytes that are not UTF-8.
// Reading counts them as 0 and leaves them in place; an increment first keeps the old file under
// another name and then starts at 1.
TEST_F(SchedulerTest, AnInvalidCounterReadsEmptyAndIsKeptBeforeTheIncrementReplacesIt) {
  damaged_files::clear_notices();
  int n = 0;
  for (const std::string bad : {"{not json", "", "{\"2026-12-20\": 5", "\xff\xfe{}"}) {
    write_counter(bad);
    EXPECT_EQ(sch::count_today(), 0) << bad;
    EXPECT_EQ(sch::remaining_today(), 85) << bad;
    EXPECT_EQ(counter_text(), bad) << "reading never moves the file";
    sch::increment_count();
    EXPECT_EQ(counter_text(), R"({"2026-12-20": 1})") << bad;
    // The clock stands still at 12:00:00, so all the kept names would be equal. The first has no
    // suffix and the following ones get -2, -3 and -4, so no earlier copy is overwritten.
    const std::string name = "daily_count.json.damaged-20261220-120000" + (n ? "-" + std::to_string(n + 1) : "");
    ASSERT_TRUE(files::exists(dir_.path() / name)) << name;
    EXPECT_EQ(files::read_file(dir_.path() / name), bad);
    ++n;
  }
  const json notices = damaged_files::notices();
  // One notice for each of the four increments; the reads before them must not add any.
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0]["file"], "daily_count.json");
  EXPECT_NE(notices[0]["message"].get<std::string>().find("发送计数文件 daily_count.json 无法读取"), std::string::npos);

  // At start-up: the same, before anything is counted.
  write_counter("{\"2026-12-20\": ");
  // The fifth damaged file at the same second, hence -5. Here the file is moved away without a new
  // one being written.
  EXPECT_EQ(sch::keep_if_damaged(), std::optional<std::string>("daily_count.json.damaged-20261220-120000-5"));
  EXPECT_FALSE(files::exists(dir_.path() / "daily_count.json"));
  EXPECT_EQ(sch::keep_if_damaged(), std::nullopt) << "nothing left to keep";
  write_counter(R"({"2026-12-20": 3})");
  EXPECT_EQ(sch::keep_if_damaged(), std::nullopt) << "a sound counter stays";
  EXPECT_EQ(sch::count_today(), 3);
}

TEST_F(SchedulerTest, StoredCountsThatAreNotWholeNumbersCountZeroAndAreReplaced) {
  struct Case {
    std::string stored;
    std::int64_t count;
  };
  const std::vector<Case> cases = {
      {"\"12\"", 0}, {"2.5", 0}, {"true", 0}, {"null", 0}, {"[3]", 0}, {"{}", 0}, {"7.0", 7},
  };
  for (const auto& c : cases) {
    write_counter("{\"2026-12-19\": 3, \"2026-12-20\": " + c.stored + "}");
    EXPECT_EQ(sch::count_today(), c.count) << c.stored;
    sch::increment_count();
    EXPECT_EQ(counter_text(), "{\"2026-12-19\": 3, \"2026-12-20\": " + std::to_string(c.count + 1) + "}")
        << c.stored;
  }
}

// Sound JSON of the wrong shape is not treated as damage: each function that needs the count
// throws and the file stays where it is, so sending stops instead of starting again from 0.
TEST_F(SchedulerTest, ACounterWhoseTopLevelIsNotAnObjectFailsAndIsKept) {
  for (const std::string top : {"[1, 2]", "42", "\"text\"", "null"}) {
    write_counter(top);
    EXPECT_THROW(sch::count_today(), std::runtime_error) << top;
    EXPECT_THROW(sch::remaining_today(), std::runtime_error) << top;
    EXPECT_THROW(sch::increment_count(), std::runtime_error) << top;
    // 9:40 lies inside the first window for every draw, so the time of day cannot be what ends
    // can_send here.
    clock_.set(at(2026, 12, 20, 9, 40));
    EXPECT_THROW(sch::can_send(), std::runtime_error) << top;
    EXPECT_EQ(counter_text(), top) << "the file is left as it was";
    EXPECT_EQ(sch::keep_if_damaged(), std::nullopt) << top << ": valid JSON, left for the count to refuse";
  }
}

// Reading takes the folder for a missing counter and gives 0. The increment cannot replace it and
// has to throw, so that a caller does not take a send as counted when it was not.
TEST_F(SchedulerTest, AWriteFailureReachesTheCaller) {
  files::make_dirs(dir_.path() / "daily_count.json");  // a folder where the file belongs
  EXPECT_EQ(sch::count_today(), 0);
  EXPECT_ANY_THROW(sch::increment_count());
}

// Each increment reads, adds and writes the whole file, so two that overlapped would lose a count.
// 8 threads with 25 each must end at exactly 200.
TEST_F(SchedulerTest, ConcurrentIncrementsInOneProcessLoseNoCount) {
  constexpr int THREADS = 8, EACH = 25;
  std::vector<std::thread> ts;
  for (int i = 0; i < THREADS; ++i)
    ts.emplace_back([] {
      for (int j = 0; j < EACH; ++j) sch::increment_count();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(sch::count_today(), THREADS * EACH);
  EXPECT_EQ(counter_text(), "{\"2026-12-20\": " + std::to_string(THREADS * EACH) + "}");
}

TEST_F(SchedulerTest, RandomPacingDrawsFromItsRanges) {
  {
    // A script that is not strict answers from a fallback once it is used up, where a strict one
    // would throw. Past its two values it gives 112.5 for the range 45 to 180.
    auto s = std::make_shared<rng::Scripted>(false);
    s->uniform_next(45).uniform_next(180);
    rng::ScopedRandom r(s);
    EXPECT_EQ(sch::random_interval(), 45);
    EXPECT_EQ(sch::random_interval(), 180);
    // With the script used up, the fallback is the midpoint of the asked range.
    EXPECT_DOUBLE_EQ(sch::random_interval(), (45 + 180) / 2.0);
    // The border is at 0.1 and does not belong to the yes side: 0.0999999 still browses, 0.1 does
    // not. The source is taken out at the end of this block, so the loop below draws from the real
    // one.
    s->unit_next(0.0).unit_next(0.0999999).unit_next(0.1).unit_next(0.95);
    EXPECT_TRUE(sch::should_simulate_browse());
    EXPECT_TRUE(sch::should_simulate_browse());
    EXPECT_FALSE(sch::should_simulate_browse());
    EXPECT_FALSE(sch::should_simulate_browse());
  }
  // The real generator: always in range, and browsing about one call in ten
  // (10000 draws: the mean is 1000, the standard deviation 30).
  int yes = 0;
  for (int i = 0; i < 10000; ++i) {
    double v = sch::random_interval();
    ASSERT_GE(v, 45.0);
    ASSERT_LE(v, 180.0);
    if (sch::should_simulate_browse()) ++yes;
  }
  // 200 away from the mean is more than six standard deviations, so a sound generator practically
  // never fails here.
  EXPECT_GT(yes, 800);
  EXPECT_LT(yes, 1200);
}

}  // namespace
}  // namespace tarvelo
