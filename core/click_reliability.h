// The reliable click: a short jittered approach, a natural press and release,
// an optional check that the click changed something, two attempts, and a
// breaker that refuses clicks for 30 minutes once failures pile up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::click_reliability {

inline constexpr int BREAKER_FAILURE_LIMIT = 5;
inline constexpr double BREAKER_PAUSE_SECONDS = 1800;
inline constexpr int ATTEMPTS = 2;
inline constexpr const char* DEFAULT_STEP_NAME = "unknown";
inline constexpr const char* FAILURE_LOG_NAME = "click_failures.log";
inline constexpr const char* VERIFY_FAILED_REASON = "验证失败：点击前后状态无变化";

// A reader of the state of what is clicked; two readings compare for equality.
using StateReader = std::function<json()>;

// The breaker record of the process (a copy; the record itself is guarded by
// a lock, since readings may run on several request threads at once).
struct ClickBreaker {
  int failures = 0;           // net failed attempts, never below 0
  double paused_until = 0;    // wall clock, seconds since the epoch
  std::optional<std::string> log_path;  // the failure log; none: nothing written
};
ClickBreaker _click_breaker();
// Puts the record into a given state (tests; a fresh start is ClickBreaker{}).
void _set_click_breaker(const ClickBreaker& state);

// With a non-empty directory, failures are appended to "click_failures.log"
// there; without one nothing changes.
void init_breaker(const std::optional<std::string>& log_dir = std::nullopt);

// Clicks (x, y) with the left button. True when the click was made and, with
// both readers, verified; false when the breaker refused or both attempts
// failed. Errors of an attempt are counted, not passed on; an error writing
// the failure log is.
bool safe_click(int x, int y, const std::string& step_name = DEFAULT_STEP_NAME,
                StateReader verify_before = nullptr, StateReader verify_after = nullptr);

// One click that cannot be taken back (a send, a button that may send): a
// single attempt, never repeated after an error.
enum class OnceResult {
  clicked,  // the press and release were made
  refused,  // the breaker is on: nothing was pressed
  failed,   // an error came up on the way; the press may have been made
};
OnceResult click_once(int x, int y, const std::string& step_name = DEFAULT_STEP_NAME);

// The private steps, open to tests.
bool _is_paused();
void _record_failure(const std::string& step_name, int x, int y, const std::string& reason);
void _natural_mouse_move(int x, int y);
void _natural_click();
bool _verify_click(const StateReader& verify_before, const StateReader& verify_after);
// The failure log line (without the line break) for a moment of the wall clock.
std::string _failure_line(double epoch, const std::string& step_name, int x, int y,
                          const std::string& reason);

}  // namespace tarvelo::click_reliability
