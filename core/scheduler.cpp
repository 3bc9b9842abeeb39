#include "core/scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/damaged_files.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "core/config_store.h"

namespace tarvelo::scheduler {
namespace {

// Serialises read-change-write of the counter within this process.
std::mutex& counter_mutex() {
  static std::mutex mu;
  return mu;
}

const json& require_object(const json& counter) {
  if (!counter.is_object())
    throw std::runtime_error(std::string("the counter file ") + COUNTER_PATH +
                             " does not hold a JSON object (its top level is " +
                             counter.type_name() + ")");
  return counter;
}

// The stored count of `key`; 0 when absent or when the value is not a whole
// number that fits (the program only ever writes whole numbers).
std::int64_t stored_count(const json& counter, const std::string& key) {
  auto it = require_object(counter).find(key);
  if (it == counter.end()) return 0;
  const json& v = *it;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return 0;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && d >= -9.2e18 && d <= 9.2e18)
      return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Current minute of the day, seconds left out.
int minute_of_day(const clock::LocalTime& t) { return t.hour * 60 + t.minute; }

// hour:minute on the given local date, shifted by a fresh offset draw. The
// shift is applied to the wall-clock minutes, so mktime rolls it (and a day
// beyond the month's end) over correctly.
double drawn_start(int year, int month, int day, int hour, int minute) {
  auto offset = rng::integer(-START_OFFSET_MINUTES, START_OFFSET_MINUTES);
  return clock::local_to_epoch(year, month, day, hour, minute + static_cast<int>(offset), 0.0);
}

// Today's (as of `now`) hour:minute with a fresh offset.
double start_on_day_of(double now, int hour, int minute) {
  auto t = clock::local_time(now);
  return drawn_start(t.year, t.month, t.day, hour, minute);
}

std::optional<HourMinute> next_window_at(double now) {
  int m = minute_of_day(clock::local_time(now));
  for (const auto& w : WINDOWS)
    if (m < w.hour * 60 + w.minute + START_OFFSET_MINUTES) return w;
  return std::nullopt;
}

}  // namespace

std::filesystem::path counter_path() { return state_dir() / COUNTER_PATH; }

std::string today_key() {
  auto t = clock::local_now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

json _load_counter() {
  auto p = counter_path();
  try {
    if (!files::exists(p)) return json::object();
    return json_text::parse(files::read_file(p));
  } catch (const std::exception&) {
    return json::object();
  }
}

void _save_counter(const json& counter) {
  files::write_file_atomic(counter_path(), json_text::dumps(counter));
}

namespace {

std::optional<std::string> keep_damaged_counter() {
  return damaged_files::keep_if_damaged(counter_path(), /*object_required=*/false, "发送计数文件",
                                        "今天的发送计数从 0 重新开始");
}

}  // namespace

std::optional<std::string> keep_if_damaged() {
  std::lock_guard lock(counter_mutex());
  return keep_damaged_counter();
}

std::int64_t count_today() { return stored_count(_load_counter(), today_key()); }

void increment_count() {
  std::lock_guard lock(counter_mutex());
  json counter = _load_counter();
  std::string key = today_key();
  std::int64_t n = stored_count(counter, key);
  if (n < std::numeric_limits<std::int64_t>::max()) ++n;
  counter[key] = n;
  // A file that counted as empty because it does not parse is kept, not
  // overwritten; when it cannot be kept, nothing is written.
  keep_damaged_counter();
  _save_counter(counter);
}

std::int64_t remaining_today() { return MAX_PER_DAY - count_today(); }

std::int64_t quota_for(const json& daily_limit) {
  std::int64_t limit = MAX_PER_DAY;
  if (daily_limit.is_number_unsigned()) {
    const auto v = daily_limit.get<std::uint64_t>();
    if (v < static_cast<std::uint64_t>(MAX_PER_DAY)) limit = static_cast<std::int64_t>(v);
  } else if (daily_limit.is_number_integer()) {
    const auto v = daily_limit.get<std::int64_t>();
    if (v >= 0) limit = std::min<std::int64_t>(v, MAX_PER_DAY);
  } else if (daily_limit.is_number_float()) {
    const double v = daily_limit.get<double>();
    if (v >= 0 && std::floor(v) == v) limit = std::min<std::int64_t>(static_cast<std::int64_t>(std::min(v, 1e9)), MAX_PER_DAY);
  }
  return limit;
}

std::int64_t daily_quota() {
  std::optional<json> stored;
  try {
    stored = config_store::read_config_file();
  } catch (const std::exception&) {
    stored.reset();
  }
  if (!stored || !stored->contains("daily_limit")) return MAX_PER_DAY;
  return quota_for((*stored)["daily_limit"]);
}

std::int64_t quota_remaining() { return daily_quota() - count_today(); }

double window_start(int hour, int minute) {
  return start_on_day_of(clock::now_epoch(), hour, minute);
}

std::optional<HourMinute> next_window() { return next_window_at(clock::now_epoch()); }

double next_window_start() {
  double now = clock::now_epoch();
  double start;
  if (auto next = next_window_at(now)) {
    start = start_on_day_of(now, next->hour, next->minute);
  } else {
    // Tomorrow's first window: the day after today at the same time of day
    // (the day number rolls over the end of a month or a year).
    auto t = clock::local_time(now);
    start = drawn_start(t.year, t.month, t.day + 1, WINDOWS[0].hour, WINDOWS[0].minute);
  }
  return start;
}

void wait_for_next_window() {
  double start = next_window_start();
  double delay = start - clock::now_epoch();
  if (delay > 0) clock::sleep_for(delay);
}

double random_interval() { return rng::uniform(MIN_INTERVAL, MAX_INTERVAL); }

bool should_simulate_browse() { return rng::unit() < BROWSE_CHANCE; }

bool can_send() {
  if (quota_remaining() <= 0) return false;
  double now = clock::now_epoch();
  for (const auto& w : WINDOWS) {
    double start = start_on_day_of(now, w.hour, w.minute);
    if (start <= now && now <= start + WINDOW_LENGTH_SECONDS) return true;
  }
  return false;
}

}  // namespace tarvelo::scheduler
