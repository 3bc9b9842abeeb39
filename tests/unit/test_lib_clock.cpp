// The replaceable clock and sleeper, the manual clock, and local time in
// fixed time zones (POSIX TZ rules, so no zone database is needed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "tests/support/scoped_env.h"

namespace tarvelo::clock {
namespace {

// The time zone for the scope (the platform applies a changed TZ at once).
class TimeZone {
 public:
  explicit TimeZone(const char* tz) : env_("TZ", std::string(tz)) {}

 private:
  test::ScopedEnv env_;
};

TEST(Clock, RealClockIsTheWallClock) {
  double before = static_cast<double>(std::time(nullptr));
  double now = now_epoch();
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, before + 5);
}

TEST(Clock, NestedOverridesRestoreThePreviousOnes) {
  std::vector<std::string> slept;
  {
    ScopedClock outer([] { return 100.0; }, [&](double s) { slept.push_back("outer " + std::to_string(s)); });
    EXPECT_EQ(now_epoch(), 100.0);
    {
      ScopedClock inner([] { return 200.0; });  // clock only: the sleeper stays the outer one
      EXPECT_EQ(now_epoch(), 200.0);
      sleep_for(1.5);
      {
        ScopedClock sleeper_only(nullptr, [&](double s) { slept.push_back("inner " + std::to_string(s)); });
        EXPECT_EQ(now_epoch(), 200.0);
        sleep_for(2);
      }
      sleep_for(3);
    }
    EXPECT_EQ(now_epoch(), 100.0);
  }
  EXPECT_NE(now_epoch(), 100.0);
  EXPECT_EQ(slept, (std::vector<std::string>{"outer 1.500000", "inner 2.000000", "outer 3.000000"}));
}

TEST(Clock, ZeroAndNegativeWaitsReachAnInjectedSleeperButNeverRewindTheManualClock) {
  std::vector<double> seen;
  {
    ScopedClock c(nullptr, [&](double s) { seen.push_back(s); });
    sleep_for(0);
    sleep_for(-3);
    sleep_for(0.001);
  }
  EXPECT_EQ(seen, (std::vector<double>{0, -3, 0.001}));
  ManualClock mc(50);
  auto scope = mc.install();
  sleep_for(0);
  sleep_for(-3);
  EXPECT_EQ(mc.now(), 50.0);
  EXPECT_EQ(mc.sleeps(), (std::vector<double>{0, -3}));
}

TEST(Clock, RealSleeperIgnoresZeroAndNegativeWaits) {
  auto t0 = std::chrono::steady_clock::now();
  sleep_for(-1e9);
  sleep_for(0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Clock, RealSleepBlocksForRoughlyTheTime) {
  auto t0 = std::chrono::steady_clock::now();
  sleep_for(0.02);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19));
}

TEST(Clock, ManualClockAdvancesOnSleepAndRecordsIt) {
  ManualClock mc(1000.0);
  {
    auto scope = mc.install();
    EXPECT_EQ(now_epoch(), 1000.0);
    sleep_for(2.5);
    sleep_for(0.5);
    EXPECT_EQ(now_epoch(), 1003.0);
    mc.advance(10);
    EXPECT_EQ(now_epoch(), 1013.0);
    mc.set(5);
    EXPECT_EQ(now_epoch(), 5.0);
    EXPECT_EQ(local_now().second, local_time(5.0).second);
    EXPECT_EQ(mc.sleeps(), (std::vector<double>{2.5, 0.5}));
    mc.clear_sleeps();
    EXPECT_TRUE(mc.sleeps().empty());
  }
  sleep_for(0.001);  // uninstalled: a real sleep, not recorded
  EXPECT_TRUE(mc.sleeps().empty());
  EXPECT_EQ(mc.now(), 5.0);
}

TEST(Clock, ReadsAreSafeWhileOverridesComeAndGo) {
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        double t = now_epoch();
        EXPECT_TRUE(t == 1.0 || t == 2.0 || t > 1e9);
        ++reads;
      }
    });
  // Overrides come and go until the readers have read a while (on a loaded
  // machine they may not have started before a fixed number of rounds ends).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 2000 || (reads < 2000 && std::chrono::steady_clock::now() < give_up); ++i) {
    ScopedClock a([] { return 1.0; });
    ScopedClock b([] { return 2.0; });
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads, 0);
}

TEST(Clock, LocalTimeInFixedZones) {
  struct Row {
    const char* tz;
    double epoch;
    int y, mo, d, h, mi, s, wd;
  };
  const Row rows[] = {
      {"UTC0", 0.0, 1970, 1, 1, 0, 0, 0, 3},                  // a Thursday
      {"UTC0", 1700000000.25, 2023, 11, 14, 22, 13, 20, 1},  // a Tuesday
      {"CST-8", 1700000000.25, 2023, 11, 15, 6, 13, 20, 2},
      {"EST5", 1700000000.25, 2023, 11, 14, 17, 13, 20, 1},
      {"UTC0", -1.5, 1969, 12, 31, 23, 59, 58, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.tz) + " " + std::to_string(r.epoch));
    TimeZone tz(r.tz);
    LocalTime lt = local_time(r.epoch);
    EXPECT_EQ(lt.year, r.y);
    EXPECT_EQ(lt.month, r.mo);
    EXPECT_EQ(lt.day, r.d);
    EXPECT_EQ(lt.hour, r.h);
    EXPECT_EQ(lt.minute, r.mi);
    EXPECT_EQ(lt.second, r.s);
    EXPECT_EQ(lt.weekday, r.wd);
    EXPECT_NEAR(lt.fraction, r.epoch - std::floor(r.epoch), 1e-6);
    EXPECT_NEAR(local_to_epoch(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second + lt.fraction),
                r.epoch, 1e-6);
  }
}

TEST(Clock, LocalToEpochRollsFieldsAndHandlesDaylightSaving) {
  TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Out-of-range fields roll over.
  EXPECT_EQ(local_to_epoch(2023, 13, 1, 0, 0, 0), local_to_epoch(2024, 1, 1, 0, 0, 0));
  EXPECT_EQ(local_to_epoch(2024, 3, 0, 12, 0, 0), local_to_epoch(2024, 2, 29, 12, 0, 0));
  EXPECT_EQ(local_to_epoch(2024, 1, 1, 24, 60, 0), local_to_epoch(2024, 1, 2, 1, 0, 0));
  // Winter is UTC+1, summer UTC+2: the zone decides, not a fixed offset.
  EXPECT_EQ(local_to_epoch(2024, 1, 15, 12, 0, 0), 1705316400.0);
  EXPECT_EQ(local_to_epoch(2024, 7, 15, 12, 0, 0), 1721037600.0);
  EXPECT_EQ(local_time(1721037600.0).hour, 12);
  // The hour that does not exist on the spring change day is still a time.
  double gap = local_to_epoch(2024, 3, 31, 2, 30, 0);
  EXPECT_GE(gap, local_to_epoch(2024, 3, 31, 1, 59, 0));
  EXPECT_LE(gap, local_to_epoch(2024, 3, 31, 3, 31, 0));
  EXPECT_DOUBLE_EQ(local_to_epoch(2024, 1, 15, 12, 0, 7.75), 1705316407.75);
}

}  // namespace
}  // namespace tarvelo::clock
