#include "core/click_reliability.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/humanize.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/rng.h"
#include "platform/platform.h"

namespace tarvelo::click_reliability {

namespace {

std::mutex g_mu;
ClickBreaker g_breaker;  // guarded by g_mu

int trunc_px(double v) { return static_cast<int>(std::trunc(v)); }

void append_line(const std::filesystem::path& path, const std::string& line) {
  std::ofstream f(path, std::ios::out | std::ios::app | std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + files::path_to_utf8(path) + " for appending");
  f << line << '\n';
  f.flush();
  if (!f) throw std::runtime_error("cannot append to " + files::path_to_utf8(path));
}

}  // namespace

ClickBreaker _click_breaker() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_breaker;
}

void _set_click_breaker(const ClickBreaker& state) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_breaker = state;
}

void init_breaker(const std::optional<std::string>& log_dir) {
  if (!log_dir || log_dir->empty()) return;
  std::lock_guard<std::mutex> lk(g_mu);
  g_breaker.log_path = files::path_to_utf8(files::path_from_utf8(*log_dir) / FAILURE_LOG_NAME);
}

bool _is_paused() {
  const double now = clock::now_epoch();
  std::lock_guard<std::mutex> lk(g_mu);
  return now < g_breaker.paused_until;
}

std::string _failure_line(double epoch, const std::string& step_name, int x, int y,
                          const std::string& reason) {
  const clock::LocalTime t = clock::local_time(epoch);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return std::string("[") + stamp + "] " + step_name + " @ (" + std::to_string(x) + "," +
         std::to_string(y) + "): " + reason;
}

void _record_failure(const std::string& step_name, int x, int y, const std::string& reason) {
  std::optional<std::string> log_path;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    log_path = g_breaker.log_path;
  }
  if (log_path) {
    const std::filesystem::path p(*log_path);
    if (p.has_parent_path()) files::make_dirs(p.parent_path());
    append_line(p, _failure_line(clock::now_epoch(), step_name, x, y, reason));
  }
  bool paused = false;
  {
    const double now = clock::now_epoch();
    std::lock_guard<std::mutex> lk(g_mu);
    g_breaker.failures += 1;
    if (g_breaker.failures >= BREAKER_FAILURE_LIMIT) {
      g_breaker.paused_until = now + BREAKER_PAUSE_SECONDS;
      paused = true;
    }
  }
  if (paused) write_log_line("[ClickBreaker] 连续5次失败，熔断30分钟");
}

void _natural_mouse_move(int x, int y) {
  const platform::Point s = platform::pointer_position();
  const int steps = static_cast<int>(rng::integer(8, 18));
  for (int i = 1; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const int ox = static_cast<int>(rng::integer(-3, 3));
    const int oy = static_cast<int>(rng::integer(-3, 3));
    const int px = trunc_px(s.x + (x - s.x) * t + ox);
    const int py = trunc_px(s.y + (y - s.y) * t + oy);
    platform::move_to(px, py, rng::uniform(0.01, 0.04));
  }
  const int fx = x + static_cast<int>(rng::integer(-1, 1));
  const int fy = y + static_cast<int>(rng::integer(-1, 1));
  platform::move_to(fx, fy);
}

void _natural_click() {
  platform::button_down(platform::Button::left);
  clock::sleep_for(rng::uniform(0.05, 0.15));
  platform::button_up(platform::Button::left);
  clock::sleep_for(rng::uniform(0.02, 0.08));
}

bool _verify_click(const StateReader& verify_before, const StateReader& verify_after) {
  try {
    const json first = verify_before();
    clock::sleep_for(rng::uniform(0.3, 0.8));
    const json second = verify_after();
    return first != second;
  } catch (...) {
    return false;
  }
}

bool safe_click(int x, int y, const std::string& step_name, StateReader verify_before,
                StateReader verify_after) {
  if (_is_paused()) {
    write_log_line("[ClickReliability] 熔断器中，跳过点击 " + step_name);
    return false;
  }
  humanize::init_input_settings();
  const bool verify = verify_before && verify_after;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    try {
      _natural_mouse_move(x, y);
      clock::sleep_for(rng::uniform(0.1, 0.3));
      _natural_click();
      if (!verify) return true;
      if (_verify_click(verify_before, verify_after)) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_breaker.failures = std::max(0, g_breaker.failures - 1);
        return true;
      }
      _record_failure(step_name, x, y, VERIFY_FAILED_REASON);
      if (attempt < ATTEMPTS) clock::sleep_for(rng::uniform(0.5, 1.5));
    } catch (const std::exception& e) {
      _record_failure(step_name, x, y, std::string("异常: ") + e.what());
      if (attempt < ATTEMPTS) clock::sleep_for(rng::uniform(0.5, 1.5));
    }
  }
  return false;
}

OnceResult click_once(int x, int y, const std::string& step_name) {
  if (_is_paused()) {
    write_log_line("[ClickReliability] 熔断器中，跳过点击 " + step_name);
    return OnceResult::refused;
  }
  humanize::init_input_settings();
  try {
    _natural_mouse_move(x, y);
    clock::sleep_for(rng::uniform(0.1, 0.3));
    _natural_click();
    return OnceResult::clicked;
  } catch (const platform::FailSafe&) {
    throw;
  } catch (const std::exception& e) {
    _record_failure(step_name, x, y, std::string("异常: ") + e.what());
    return OnceResult::failed;
  }
}

}  // namespace tarvelo::click_reliability
