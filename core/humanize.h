// Human-like desktop input: curved and replayed pointer moves, clicks, typing,
// scrolling, waits, file dialogs and page-to-screen coordinates.
//
// Every random draw goes through lib/rng, every wait through lib/clock's
// sleeper and every input action through the platform layer, so tests can
// script all three. Coordinates computed in between are real numbers and are
// truncated toward zero before they reach the desktop.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json_text.h"

namespace tarvelo::humanize {

// ---- tuning constants
inline constexpr int CLICK_JITTER_PX = 2;             // pixels, half-width of a click's landing jitter
inline constexpr double PRESS_HOLD_MIN = 0.03;        // s, press to release of a click
inline constexpr double PRESS_HOLD_MAX = 0.2;
inline constexpr double TYPING_DELAY_MIN = 0.06;      // s, after each typed character
inline constexpr double TYPING_DELAY_MAX = 0.16;
inline constexpr double TYPING_PAUSE_PROB = 0.08;     // chance of an extra pause after a character
inline constexpr double TYPING_PAUSE_MIN = 0.3;       // s
inline constexpr double TYPING_PAUSE_MAX = 1.2;
inline constexpr double MOVE_DURATION_MIN = 0.4;      // s, automatic duration of a curved move
inline constexpr double MOVE_DURATION_MAX = 1.2;
inline constexpr int MOVE_STEPS_MIN = 30;             // steps of a curved move
inline constexpr int MOVE_STEPS_MAX = 80;
// The trajectory library, relative to the folder of the user's files.
inline constexpr const char* TRAJECTORY_LIB_PATH = "core/trajectory_lib.json";

// The library file's full path (in the application folder of this run).
std::filesystem::path trajectory_lib_path();

// The two settings under which all human-like input runs: fail-safe on,
// automatic pause 0. Made once per process; every operation below that acts
// on the desktop makes sure of it first, and start-up may call it earlier.
void init_input_settings();

struct PointF {
  double x = 0;
  double y = 0;
};

// ---- pointer motion

// The cubic Bezier point at parameter t.
PointF _bezier_point(double t, PointF p0, PointF p1, PointF p2, PointF p3);
// The two random control points of a curved move from `start` to `end`.
std::pair<PointF, PointF> _generate_control_points(PointF start, PointF end);
// The curved move. Without a duration it follows from the distance
// (800 px/s, held within MOVE_DURATION_MIN..MAX). A negative duration raises
// std::invalid_argument.
void bezier_move(int target_x, int target_y, std::optional<double> duration = std::nullopt);
// The parsed library file, or nothing when it is missing, unreadable or not
// JSON. Read anew at every call.
std::optional<json> _load_trajectory_library();
// Replays a recorded segment stretched onto the move, or makes a curved move
// when there is nothing to replay. A library of the wrong shape raises
// std::runtime_error.
void replay_trajectory(int target_x, int target_y);
// Replay (70 %) or curved move, when a library exists; else the curved move.
void human_move(int target_x, int target_y);

struct TrajectorySample {
  int x = 0;
  int y = 0;
  double t = 0;  // seconds since the segment's start, 4 decimal places
  bool operator==(const TrajectorySample&) const = default;
};
using Trajectory = std::vector<TrajectorySample>;

// Records `count` segments of `duration_each` seconds through a console
// dialogue on `in` / `out`, replaces the library file with them and returns
// them. An end of input raises std::runtime_error; nothing is written then.
std::vector<Trajectory> record_trajectories(int count, double duration_each, std::istream& in,
                                            std::ostream& out);
// The same on standard input and output.
std::vector<Trajectory> record_trajectories(int count = 15, double duration_each = 5.0);
// The library file's text for `segments` (one line, ", " and ": ").
std::string trajectory_library_text(const std::vector<Trajectory>& segments);

// The command `tarvelo --record-trajectories [count] [seconds]`: nothing when
// argv does not ask for it, else runs the recorder and gives the exit status.
std::optional<int> record_command(int argc, char** argv);

// ---- clicks, typing, scrolling, waits

void human_click(int x, int y);
void human_double_click(int x, int y);
void human_type(const std::string& text, bool use_clipboard = false);
void _clipboard_paste(const std::string& text);
// Negative `clicks` scroll down, positive up; with both x and y the pointer
// moves there first.
void human_scroll(int clicks = -3, std::optional<int> x = std::nullopt,
                  std::optional<int> y = std::nullopt);
void human_wait(double min_sec = 1.5, double max_sec = 4.0);
// Waits for a window titled "打开" or "Open", types the path and confirms it.
bool handle_file_dialog(const std::string& file_path, double timeout = 5.0);
// The display scale factor (1.0 for 100 %); 1.0 when it cannot be had.
double get_screen_scale();
// A point of a browser page to screen pixels.
std::pair<int, int> browser_to_screen(double browser_x, double browser_y, int window_left,
                                      int window_top, int chrome_toolbar_height = 90,
                                      std::optional<double> scale = std::nullopt);

// Shortest text that reads back as the same double, with a decimal point
// ("5.0", "0.0104", "1e-05").
std::string real_text(double v);

}  // namespace tarvelo::humanize
