#include "core/humanize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "lib/truthy.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::humanize {

namespace {

// Truncation toward zero, the one way a computed coordinate reaches the desktop.
int trunc_px(double v) { return static_cast<int>(std::trunc(v)); }

void sleep(double seconds) { clock::sleep_for(seconds); }

// Code points of a UTF-8 text (invalid bytes read as U+FFFD), each with its
// own UTF-8 bytes.
std::vector<std::pair<char32_t, std::string>> code_points(const std::string& text) {
  std::vector<std::pair<char32_t, std::string>> out;
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode(text, i);
    out.emplace_back(d.code_point, d.valid ? text.substr(i, d.length) : utf8::encode(d.code_point));
    i += d.length;
  }
  return out;
}

// The key that an ASCII character names: line breaks and tabs name keys of
// their own; every other character names itself.
std::string key_for_ascii(char c) {
  if (c == '\n' || c == '\r') return "enter";
  if (c == '\t') return "tab";
  return std::string(1, c);
}

double sample_coord(const json& sample, const char* key) {
  if (!sample.is_object()) throw std::runtime_error("trajectory sample is not an object");
  const auto it = sample.find(key);
  if (it == sample.end() || !it->is_number()) {
    throw std::runtime_error(std::string("trajectory sample has no numeric \"") + key + "\"");
  }
  return it->get<double>();
}

// One axis of a replay. With an extent of at least 1 pixel the segment is
// stretched by (target - start) / extent; the product is formed before the
// division so that whole-pixel samples land exactly (the last on the target).
// A flatter axis has nothing to stretch: it runs linearly from the pointer to
// the target over the samples.
double replay_axis(double start, double target, double a, double p, double extent, std::size_t index,
                   std::size_t count) {
  if (std::fabs(extent) >= 1.0) return start + (p - a) * (target - start) / extent;
  const double frac = count > 1 ? static_cast<double>(index) / static_cast<double>(count - 1) : 1.0;
  return start + (target - start) * frac;
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

std::filesystem::path trajectory_lib_path() { return state_dir() / TRAJECTORY_LIB_PATH; }

void init_input_settings() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::set_fail_safe(true);
    platform::set_auto_pause(0);
  });
}

// ------------------------------------------------------------ pointer motion

PointF _bezier_point(double t, PointF p0, PointF p1, PointF p2, PointF p3) {
  const double u = 1 - t;
  const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
  return PointF{a * p0.x + b * p1.x + c * p2.x + d * p3.x, a * p0.y + b * p1.y + c * p2.y + d * p3.y};
}

std::pair<PointF, PointF> _generate_control_points(PointF start, PointF end) {
  const double dx = end.x - start.x, dy = end.y - start.y;
  double dist = std::sqrt(dx * dx + dy * dy);
  if (dist == 0) dist = 1;
  const double offset = dist * rng::uniform(0.15, 0.35);
  PointF c1, c2;
  // Each statement draws once, so the draws keep the written order.
  const double f1x = rng::uniform(0.2, 0.4);
  const double o1x = rng::uniform(-offset, offset);
  const double f1y = rng::uniform(0.2, 0.4);
  const double o1y = rng::uniform(-offset, offset);
  c1.x = start.x + dx * f1x + o1x;
  c1.y = start.y + dy * f1y + o1y;
  const double f2x = rng::uniform(0.6, 0.8);
  const double o2x = rng::uniform(-offset, offset);
  const double f2y = rng::uniform(0.6, 0.8);
  const double o2y = rng::uniform(-offset, offset);
  c2.x = start.x + dx * f2x + o2x;
  c2.y = start.y + dy * f2y + o2y;
  return {c1, c2};
}

void bezier_move(int target_x, int target_y, std::optional<double> duration) {
  if (duration && !(*duration >= 0)) throw std::invalid_argument("a move's duration must not be negative");
  init_input_settings();
  const platform::Point s = platform::pointer_position();
  const PointF start{static_cast<double>(s.x), static_cast<double>(s.y)};
  const PointF target{static_cast<double>(target_x), static_cast<double>(target_y)};
  double d = 0;
  if (duration) {
    d = *duration;
  } else {
    const double dist = std::hypot(target.x - start.x, target.y - start.y);
    d = std::clamp(dist / 800.0, MOVE_DURATION_MIN, MOVE_DURATION_MAX);
  }
  const auto [c1, c2] = _generate_control_points(start, target);
  const int steps = static_cast<int>(rng::integer(MOVE_STEPS_MIN, MOVE_STEPS_MAX));
  const double interval = d / steps;
  for (int i = 0; i <= steps; ++i) {
    const double t = static_cast<double>(i) / steps;
    const double te = (1 - std::cos(std::numbers::pi * t)) / 2;
    PointF p = _bezier_point(te, start, c1, c2, target);
    p.x += rng::gauss(0, 0.3);
    p.y += rng::gauss(0, 0.3);
    platform::move_to(trunc_px(p.x), trunc_px(p.y));
    sleep(interval * rng::uniform(0.85, 1.15));
  }
}

std::optional<json> _load_trajectory_library() {
  const auto path = trajectory_lib_path();
  try {
    if (!files::exists(path)) return std::nullopt;
    return json_text::parse(files::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void replay_trajectory(int target_x, int target_y) {
  const std::optional<json> lib = _load_trajectory_library();
  if (!lib || is_empty_value(*lib)) {
    bezier_move(target_x, target_y);
    return;
  }
  if (!lib->is_array()) throw std::runtime_error("the trajectory library is not a list of segments");
  const json& seg = (*lib)[rng::choice(lib->size())];
  if (!seg.is_array()) throw std::runtime_error("a trajectory segment is not a list of samples");
  if (seg.size() < 5) {
    bezier_move(target_x, target_y);
    return;
  }
  init_input_settings();
  const platform::Point c = platform::pointer_position();
  const double ax = sample_coord(seg.front(), "x"), ay = sample_coord(seg.front(), "y");
  const double ex = sample_coord(seg.back(), "x") - ax, ey = sample_coord(seg.back(), "y") - ay;
  // Check the whole segment before the pointer moves.
  for (const json& p : seg) {
    sample_coord(p, "x");
    sample_coord(p, "y");
  }
  const std::size_t n = seg.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double px = replay_axis(c.x, target_x, ax, sample_coord(seg[i], "x"), ex, i, n);
    const double py = replay_axis(c.y, target_y, ay, sample_coord(seg[i], "y"), ey, i, n);
    platform::move_to(trunc_px(px), trunc_px(py));
    sleep(0.01);
  }
}

void human_move(int target_x, int target_y) {
  const std::optional<json> lib = _load_trajectory_library();
  if (lib && !is_empty_value(*lib)) {
    if (rng::unit() < 0.7) {
      replay_trajectory(target_x, target_y);
      return;
    }
  }
  bezier_move(target_x, target_y);
}

// ------------------------------------------------------------ recorder

std::string real_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The fewest significant digits that read back as v ...
  char buf[400];
  int prec = 1;
  for (; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::snprintf(buf, sizeof buf, "%.*e", prec - 1, v);
  const int exp10 = std::atoi(std::strchr(buf, 'e') + 1);
  // ... written in positional notation from 1e-4 up to below 1e16 (10.0,
  // 100.0), in exponent notation outside (1e-05, 1e+16).
  if (exp10 < -4 || exp10 >= 16) return buf;
  std::snprintf(buf, sizeof buf, "%.*f", std::max(prec - 1 - exp10, 0), v);
  std::string s = buf;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string trajectory_library_text(const std::vector<Trajectory>& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    out += "[";
    for (std::size_t k = 0; k < segments[i].size(); ++k) {
      const auto& s = segments[i][k];
      if (k) out += ", ";
      out += "{\"x\": " + std::to_string(s.x) + ", \"y\": " + std::to_string(s.y) +
             ", \"t\": " + real_text(s.t) + "}";
    }
    out += "]";
  }
  out += "]";
  return out;
}

std::vector<Trajectory> record_trajectories(int count, double duration_each, std::istream& in,
                                            std::ostream& out) {
  out << "[轨迹录制] 准备录制 " << count << " 段轨迹，每段 " << real_text(duration_each) << " 秒\n"
      << std::flush;
  std::vector<Trajectory> library;
  for (int i = 1; i <= count; ++i) {
    out << "  按 Enter 开始第 " << i << "/" << count << " 段（然后自由移动鼠标）..." << std::flush;
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("end of input while waiting for Enter");
    Trajectory seg;
    const double start = clock::now_epoch();
    while (clock::now_epoch() - start < duration_each) {
      const platform::Point p = platform::pointer_position();
      const double t = clock::now_epoch() - start;
      seg.push_back(TrajectorySample{p.x, p.y, round4(t)});
      sleep(0.01);
    }
    library.push_back(seg);
    out << "  ✓ 第 " << i << " 段录制完成 (" << seg.size() << " 个采样点)\n" << std::flush;
  }
  auto path = std::filesystem::absolute(trajectory_lib_path());
  path.make_preferred();  // one kind of separator in the path shown
  files::make_dirs(path.parent_path());
  files::write_file_atomic(path, trajectory_library_text(library));
  out << "[轨迹录制] 已保存到 " << files::path_to_utf8(path) << "\n" << std::flush;
  return library;
}

std::vector<Trajectory> record_trajectories(int count, double duration_each) {
  return record_trajectories(count, duration_each, std::cin, std::cout);
}

std::optional<int> record_command(int argc, char** argv) {
  int at = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--record-trajectories") at = i;
  }
  if (at < 0) return std::nullopt;
  int count = 15;
  double seconds = 5.0;
  try {
    if (at + 1 < argc) {
      std::size_t used = 0;
      const std::string a = argv[at + 1];
      count = std::stoi(a, &used);
      if (used != a.size() || count < 0) throw std::invalid_argument(a);
    }
    if (at + 2 < argc) {
      std::size_t used = 0;
      const std::string a = argv[at + 2];
      seconds = std::stod(a, &used);
      if (used != a.size() || !(seconds >= 0)) throw std::invalid_argument(a);
    }
  } catch (const std::exception&) {
    std::cerr << "usage: tarvelo --record-trajectories [count] [seconds]\n";
    return 2;
  }
  try {
    init_input_settings();
    record_trajectories(count, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::cout << std::endl;
    std::cerr << "[轨迹录制] " << e.what() << "\n";
    return 1;
  }
}

// ------------------------------------------------------------ clicks and keys

void human_click(int x, int y) {
  const double jx = x + rng::uniform(-CLICK_JITTER_PX, CLICK_JITTER_PX);
  const double jy = y + rng::uniform(-CLICK_JITTER_PX, CLICK_JITTER_PX);
  human_move(trunc_px(jx), trunc_px(jy));
  sleep(rng::uniform(0.05, 0.15));
  platform::button_down();
  sleep(rng::uniform(PRESS_HOLD_MIN, PRESS_HOLD_MAX));
  platform::button_up();
}

void human_double_click(int x, int y) {
  human_click(x, y);
  sleep(rng::uniform(0.06, 0.15));
  platform::button_down();
  sleep(rng::uniform(0.02, 0.08));
  platform::button_up();
}

void human_type(const std::string& text, bool use_clipboard) {
  if (use_clipboard) {
    _clipboard_paste(text);
    return;
  }
  init_input_settings();
  for (const auto& [cp, bytes] : code_points(text)) {
    if (cp < 128) {
      platform::key_press(key_for_ascii(static_cast<char>(cp)));
    } else {
      platform::type_text(bytes);
    }
    sleep(rng::uniform(TYPING_DELAY_MIN, TYPING_DELAY_MAX));
    if (rng::unit() < TYPING_PAUSE_PROB) sleep(rng::uniform(TYPING_PAUSE_MIN, TYPING_PAUSE_MAX));
  }
}

void _clipboard_paste(const std::string& text) {
  init_input_settings();
  platform::clipboard_set(text);
  sleep(rng::uniform(1.0, 3.0));
  platform::key_combo({"ctrl", "v"});
  sleep(0.3);
  platform::clipboard_set("");
}

void human_scroll(int clicks, std::optional<int> x, std::optional<int> y) {
  init_input_settings();
  if (x && y) human_move(*x, *y);
  const long long n = std::llabs(static_cast<long long>(clicks));
  const int direction = clicks < 0 ? -1 : 1;
  for (long long i = 0; i < n; ++i) {
    platform::wheel_notch(direction);
    const double p = static_cast<double>(i) / static_cast<double>(std::max<long long>(n - 1, 1));
    const double f = 1 - 0.6 * std::fabs(p - 0.5);
    sleep(rng::uniform(0.05, 0.15) * f);
  }
}

void human_wait(double min_sec, double max_sec) { sleep(rng::uniform(min_sec, max_sec)); }

namespace {

// Types a path one character at a time with `gap` seconds between characters.
void type_slowly(const std::string& text, double gap) {
  bool first = true;
  for (const auto& [cp, bytes] : code_points(text)) {
    if (!first) sleep(gap);
    first = false;
    platform::type_text(bytes);
  }
}

}  // namespace

bool handle_file_dialog(const std::string& file_path, double timeout) {
  init_input_settings();
  const double start = clock::now_epoch();
  bool first_lookup = true;
  bool found = false;
  while (clock::now_epoch() - start < timeout) {
    std::vector<platform::WindowInfo> windows;
    try {
      windows = platform::find_windows("打开");
      const auto more = platform::find_windows("Open");
      windows.insert(windows.end(), more.begin(), more.end());
    } catch (const platform::Error&) {
      if (!first_lookup) throw;
      // No window lookup on this desktop at all: type blind after a fixed wait.
      sleep(1.5);
      type_slowly(file_path, 0.02);
      sleep(0.3);
      platform::key_press("enter");
      return true;
    }
    first_lookup = false;
    if (!windows.empty()) {
      found = true;
      break;
    }
    sleep(0.2);
  }
  if (!found) return false;
  sleep(0.3);
  type_slowly(file_path, 0.02);
  sleep(0.3);
  platform::key_press("enter");
  sleep(0.8);
  return true;
}

double get_screen_scale() {
  try {
    const double s = platform::display_scale();
    if (std::isfinite(s) && s > 0) return s;
  } catch (...) {
  }
  return 1.0;
}

std::pair<int, int> browser_to_screen(double browser_x, double browser_y, int window_left, int window_top,
                                      int chrome_toolbar_height, std::optional<double> scale) {
  const double s = scale ? *scale : get_screen_scale();
  return {trunc_px(window_left + browser_x * s),
          trunc_px(window_top + chrome_toolbar_height + browser_y * s)};
}

}  // namespace tarvelo::humanize
