// The send scheduler: four daily sending windows whose starts shift at
// random, a quota of sends per local calendar day kept in daily_count.json,
// and random pacing between two sends.
//
// Every time is local wall-clock time from lib/clock (so tests can inject the
// clock and the sleeper) and every draw comes from lib/rng.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::scheduler {

struct HourMinute {
  int hour = 0;
  int minute = 0;
  bool operator==(const HourMinute&) const = default;
};

// Nominal start of each sending window, in order.
inline constexpr std::array<HourMinute, 4> WINDOWS = {{{9, 10}, {13, 50}, {19, 40}, {21, 30}}};
inline constexpr int MAX_PER_DAY = 85;
inline constexpr double MIN_INTERVAL = 45;   // seconds
inline constexpr double MAX_INTERVAL = 180;  // seconds
inline constexpr double BROWSE_CHANCE = 0.1;
// A window's actual start lies this many whole minutes either side of its
// nominal start (drawn anew at every call of window_start).
inline constexpr int START_OFFSET_MINUTES = 30;
// A window lasts this long from its actual start.
inline constexpr double WINDOW_LENGTH_SECONDS = 3600;
// The counter file, in the folder of the user's files.
inline constexpr const char* COUNTER_PATH = "daily_count.json";

// state_dir() / COUNTER_PATH.
std::filesystem::path counter_path();

// Today's local date as "YYYY-MM-DD".
std::string today_key();
// Sends recorded today; 0 when today has no member (or its value is not a
// whole number). Raises std::runtime_error when the counter file is valid
// JSON whose top level is not an object.
std::int64_t count_today();
// Adds 1 to today's count and rewrites the counter file atomically. Calls in
// one process are serialised. Raises on a counter whose top level is not an
// object and when the file cannot be written. A counter file that is not
// valid JSON (so counted as empty) is kept first, as keep_if_damaged does.
void increment_count();
// When the counter file exists but is not valid JSON (it then counts as
// empty), renames it aside as daily_count.json.damaged-<local time>, logs it
// and tells the page (core/damaged_files.h); the kept name, or nothing. A
// file of valid JSON whose top level is not an object is left as it is: the
// count fails on it, and nothing overwrites it. Raises when a damaged file
// cannot be renamed.
std::optional<std::string> keep_if_damaged();
// MAX_PER_DAY minus today's count; negative once the count passes the quota.
std::int64_t remaining_today();

// The send loop's quota for a day: the lower of the user's daily limit and
// MAX_PER_DAY. A limit that is not a whole number of 0 or more (absent, a
// text, 2.5, -1) counts as not set, leaving MAX_PER_DAY.
std::int64_t quota_for(const json& daily_limit);
// quota_for the `daily_limit` setting of config.json, read afresh.
std::int64_t daily_quota();
// daily_quota() minus today's count; negative once the count passes it.
std::int64_t quota_remaining();

// Today's date at hour:minute:00 shifted by a whole number of minutes drawn
// from -30 to 30, as seconds since the epoch.
double window_start(int hour, int minute);
// The first window whose latest possible start (nominal + 30 minutes) lies
// after the current minute of the day; nothing when none is left today.
std::optional<HourMinute> next_window();
// The drawn start of the next window (tomorrow's first window after the last
// one of today), as seconds since the epoch; what wait_for_next_window waits
// for.
double next_window_start();
// Blocks until the drawn start of the next window (tomorrow's first window
// after the last one of today); returns at once when that start has passed.
void wait_for_next_window();
// Seconds from MIN_INTERVAL to MAX_INTERVAL.
double random_interval();
// True with chance BROWSE_CHANCE.
bool should_simulate_browse();
// Whether a send may happen now: quota left (quota_remaining, so the user's
// daily limit counts), and now within [start, start + 1 h] of one window,
// each window's start drawn anew.
bool can_send();

// The counter as stored: the parsed file, or an empty object when the file
// is missing, cannot be read or is not valid JSON.
json _load_counter();
// Writes the counter compactly (", " and ": "), non-ASCII as is, without a
// final line break, through a temporary file and a rename.
void _save_counter(const json& counter);

}  // namespace tarvelo::scheduler
