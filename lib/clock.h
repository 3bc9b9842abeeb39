// The wall clock and the sleeper, both replaceable in tests.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tarvelo::clock {

// Seconds since the Unix epoch (wall clock).
double now_epoch();

struct LocalTime {
  int year = 0, month = 0, day = 0;        // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0;
  int weekday = 0;                         // 0 = Monday
  double fraction = 0;                     // fraction of the second
};
// Local time of an epoch value; local_now() is that of now_epoch(). These
// stand on the operating system (platform::local_time), and are built with
// the platform layer.
LocalTime local_time(double epoch);
LocalTime local_now();
// Epoch of a local date and time (mktime semantics; out-of-range fields roll).
double local_to_epoch(int year, int month, int day, int hour, int minute, double second);

// Blocks the calling thread for `seconds` (nothing for <= 0). A replaced
// sleeper is called for every value, so tests see zero waits too.
void sleep_for(double seconds);

// Replaces the clock and/or the sleeper while it lives (process-wide).
// Nested overrides restore the previous one.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<double()> now,
                       std::function<void(double)> sleeper = nullptr);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<double()> prev_now_;
  std::function<void(double)> prev_sleep_;
};

// A manual clock for tests: sleeping advances it (never backwards) and
// records the sleep, zero and negative ones included.
class ManualClock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0);
  double now() const;
  void set(double t);
  void advance(double s);
  const std::vector<double>& sleeps() const;  // read it while no thread sleeps on it
  void clear_sleeps();
  ScopedClock install();  // clock and sleeper both from this object

 private:
  mutable std::mutex mu_;
  double t_;
  std::vector<double> sleeps_;
};

}  // namespace tarvelo::clock
