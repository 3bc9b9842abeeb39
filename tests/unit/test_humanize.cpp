// Human-like input on the in-memory desktop: exact draws, events, coordinates
// and sleeps of every operation, with a scripted random source and a manual
// clock (nothing sleeps for real).
#include "core/humanize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/core.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/program.h"
#include "tests/support/scripted_input.h"

namespace tarvelo::humanize {
namespace {

namespace fake = platform::fake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using EK = fake::EventKind;

auto Near(double v) { return ::testing::DoubleNear(v, 1e-12); }

class Humanize : public test::ScriptedInputTest {
 protected:
  void SetUp() override {
    ScriptedInputTest::SetUp();
    platform::set_env("TARVELO_APP_DIR", app_.str());
  }
  void TearDown() override { platform::set_env("TARVELO_APP_DIR", std::nullopt); }

  void write_library(const std::string& text) {
    files::make_dirs(app_.path() / "core");
    files::write_file_atomic(app_.path() / "core" / "trajectory_lib.json", text);
  }

  std::vector<fake::Event> moves() const {
    std::vector<fake::Event> out;
    for (const auto& e : fake::events()) {
      if (e.kind == EK::move_to) out.push_back(e);
    }
    return out;
  }

  test::TempDir app_{"tarvelo-humanize-"};
};

// ------------------------------------------------------------ Bezier and control points

TEST_F(Humanize, BezierPointIsTheCubicCurve) {
  const PointF p0{0, 0}, p1{10, 40}, p2{30, -20}, p3{100, 50};
  EXPECT_DOUBLE_EQ(_bezier_point(0, p0, p1, p2, p3).x, 0);
  EXPECT_DOUBLE_EQ(_bezier_point(1, p0, p1, p2, p3).y, 50);
  // t = 0.5: (P0 + 3 P1 + 3 P2 + P3) / 8
  const PointF mid = _bezier_point(0.5, p0, p1, p2, p3);
  EXPECT_DOUBLE_EQ(mid.x, (0 + 30 + 90 + 100) / 8.0);
  EXPECT_DOUBLE_EQ(mid.y, (0 + 120 - 60 + 50) / 8.0);
}

TEST_F(Humanize, ControlPointsDrawInTheWrittenOrder) {
  rng_->uniform_next(0.2)      // offset ratio -> offset 20 for a distance of 100
      .uniform_next(0.3)       // first x fraction
      .uniform_next(5)         // first x offset
      .uniform_next(0.25)      // first y fraction
      .uniform_next(-7)        // first y offset
      .uniform_next(0.7)       // second x fraction
      .uniform_next(-3)        // second x offset
      .uniform_next(0.65)      // second y fraction
      .uniform_next(10);       // second y offset
  const auto [c1, c2] = _generate_control_points({10, 20}, {70, 100});  // dx 60, dy 80
  EXPECT_THAT(draw_kinds(), ElementsAre("uniform(0.15, 0.35)", "uniform(0.2, 0.4)", "uniform(-20, 20)",
                                        "uniform(0.2, 0.4)", "uniform(-20, 20)", "uniform(0.6, 0.8)",
                                        "uniform(-20, 20)", "uniform(0.6, 0.8)", "uniform(-20, 20)"));
  EXPECT_DOUBLE_EQ(c1.x, 10 + 60 * 0.3 + 5);
  EXPECT_DOUBLE_EQ(c1.y, 20 + 80 * 0.25 - 7);
  EXPECT_DOUBLE_EQ(c2.x, 10 + 60 * 0.7 - 3);
  EXPECT_DOUBLE_EQ(c2.y, 20 + 80 * 0.65 + 10);
}

TEST_F(Humanize, ZeroDistanceCountsAsOneForTheControlPoints) {
  rng_->uniform_next(0.35);
  _generate_control_points({5, 5}, {5, 5});
  EXPECT_EQ(draw_kinds()[2], "uniform(-0.35, 0.35)");
}

// ------------------------------------------------------------ curved move

TEST_F(Humanize, AutomaticDurationFollowsTheDistance) {
  // With the script empty every draw is its midpoint: 30 steps, sleep factor
  // 1.0, no noise. The move has 31 points and as many sleeps of duration/30.
  struct Case {
    int dx;
    double duration;
  } cases[] = {{0, 0.4}, {200, 0.4}, {320, 0.4}, {400, 0.5}, {800, 1.0}, {960, 1.2}, {1500, 1.2}};
  for (const auto& c : cases) {
    fake::reset();
    fake::set_screen_size(4000, 1000);
    fake::set_pointer(100, 500);
    clock_.clear_sleeps();
    bezier_move(100 + c.dx, 500);
    ASSERT_EQ(moves().size(), 31u) << c.dx;
    ASSERT_EQ(clock_.sleeps().size(), 31u);
    for (double s : clock_.sleeps()) EXPECT_NEAR(s, c.duration / 30, 1e-12) << c.dx;
  }
}

TEST_F(Humanize, CurvedMoveEventsAndSleeps) {
  fake::set_pointer(100, 200);
  // Control points, then the step count 30, then per point: noise x, noise y, sleep factor.
  for (int i = 0; i < 9; ++i) rng_->uniform_next(i == 0 ? 0.2 : (i % 2 ? 0.3 : 0.0));
  rng_->integer_next(30);
  for (int i = 0; i <= 30; ++i) {
    rng_->gauss_next(i == 0 ? -0.4 : 0.2).gauss_next(i == 30 ? -0.2 : 0.7).uniform_next(i % 2 ? 0.85 : 1.15);
  }
  bezier_move(400, 600, 0.6);
  const auto m = moves();
  ASSERT_EQ(m.size(), 31u);
  // The first point is the start plus noise, truncated toward zero.
  EXPECT_EQ(m.front().x, 99);   // 99.6
  EXPECT_EQ(m.front().y, 200);  // 200.7
  // The last point is the target plus noise.
  EXPECT_EQ(m.back().x, 400);   // 400.2
  EXPECT_EQ(m.back().y, 599);   // 599.8
  for (const auto& e : m) EXPECT_EQ(e.seconds, 0) << "moves are made at once";
  ASSERT_EQ(clock_.sleeps().size(), 31u);
  EXPECT_NEAR(clock_.sleeps()[0], 0.02 * 1.15, 1e-12);
  EXPECT_NEAR(clock_.sleeps()[1], 0.02 * 0.85, 1e-12);
  EXPECT_EQ(rng_->pending(), 0u);
  // The eased parameter makes the middle steps the longest.
  const double first = std::hypot(m[1].x - m[0].x, m[1].y - m[0].y);
  const double middle = std::hypot(m[16].x - m[15].x, m[16].y - m[15].y);
  EXPECT_GT(middle, first * 3);
}

TEST_F(Humanize, NoiseIsTruncatedTowardZeroAtTheScreenEdge) {
  fake::set_pointer(50, 50);
  for (int i = 0; i < 9; ++i) rng_->uniform_next(i == 0 ? 0.2 : 0.3);
  rng_->integer_next(30);
  for (int i = 0; i < 30; ++i) rng_->gauss_next(0).gauss_next(0).uniform_next(1);
  rng_->gauss_next(-0.45).gauss_next(0.45).uniform_next(1);
  bezier_move(0, 5);
  EXPECT_EQ(moves().back().x, 0) << "-0.45 truncates to 0, not -1";
  EXPECT_EQ(moves().back().y, 5);
}

TEST_F(Humanize, GivenDurationOfZeroSleepsZero) {
  fake::set_pointer(10, 10);
  bezier_move(500, 10, 0.0);
  // Every sleep of the move is 0 (a sleeper may not even be asked).
  for (double s : clock_.sleeps()) EXPECT_EQ(s, 0);
  EXPECT_EQ(rng_->log().size(), 9u + 1u + 31u * 3u) << "the sleep factors are still drawn";
  EXPECT_EQ(moves().back().x, 500);
  EXPECT_THROW(bezier_move(1, 1, -0.1), std::invalid_argument);
}

TEST_F(Humanize, MoveOntoThePointerStaysAtTheStart) {
  fake::set_pointer(300, 300);
  rng_->uniform_next(0.35);
  bezier_move(300, 300);
  // Without noise every point is the start (up to rounding of the curve's
  // weights, which truncation may turn into the pixel before).
  const auto m = moves();
  ASSERT_EQ(m.size(), 31u);
  for (const auto& e : m) {
    EXPECT_NEAR(e.x, 300, 1);
    EXPECT_NEAR(e.y, 300, 1);
  }
  EXPECT_EQ(m.front(), (fake::Event{EK::move_to, 300, 300}));
  EXPECT_EQ(m.back(), (fake::Event{EK::move_to, 300, 300}));
  for (double s : clock_.sleeps()) EXPECT_NEAR(s, 0.4 / 30, 1e-12);
}

TEST_F(Humanize, FailSafeEndsTheMove) {
  fake::set_pointer(0, 0);
  EXPECT_THROW(bezier_move(100, 100), platform::FailSafe);
  EXPECT_THROW(human_click(100, 100), platform::FailSafe);
  EXPECT_THROW(human_scroll(-3), platform::FailSafe);
  EXPECT_THROW(human_type("a"), platform::FailSafe);
  EXPECT_TRUE(fake::events().empty());
}

// ------------------------------------------------------------ library and replay

TEST_F(Humanize, LibraryIsReadAnewAtEveryCall) {
  EXPECT_FALSE(_load_trajectory_library().has_value());
  write_library("{not json");
  EXPECT_FALSE(_load_trajectory_library().has_value());
  write_library("[]");
  ASSERT_TRUE(_load_trajectory_library().has_value());
  EXPECT_TRUE(_load_trajectory_library()->empty());
  write_library(R"([[{"x": 1, "y": 2, "t": 0.0}]])");
  EXPECT_EQ(_load_trajectory_library()->size(), 1u);
}

const char* EXAMPLE_SEGMENT =
    R"([[{"x": 100, "y": 100, "t": 0.0}, {"x": 150, "y": 120, "t": 0.01}, {"x": 170, "y": 130, "t": 0.02},
         {"x": 190, "y": 140, "t": 0.03}, {"x": 200, "y": 150, "t": 0.04}]])";

TEST_F(Humanize, ReplayStretchesEachAxisWithItsSign) {
  write_library(EXAMPLE_SEGMENT);
  fake::set_pointer(500, 500);
  replay_trajectory(300, 600);  // kx = -200 / 100 = -2, ky = 100 / 50 = 2
  EXPECT_THAT(fake::event_lines(), ElementsAre("move_to 500 500 0", "move_to 400 540 0", "move_to 360 560 0",
                                               "move_to 320 580 0", "move_to 300 600 0"));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(0.01, 0.01, 0.01, 0.01, 0.01));
  EXPECT_THAT(draw_kinds(), ElementsAre("choice(1)"));
}

TEST_F(Humanize, ReplayChoosesASegmentUniformly) {
  write_library(R"([[{"x": 0, "y": 0}], [{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 2, "y": 2},
                     {"x": 3, "y": 3}, {"x": 4, "y": 4}]])");
  fake::set_pointer(10, 10);
  rng_->choice_next(1);
  replay_trajectory(30, 50);
  EXPECT_EQ(moves().size(), 5u);
  EXPECT_EQ(moves().back(), (fake::Event{EK::move_to, 30, 50}));
  // Segment 0 has one sample: a curved move.
  fake::clear_events();
  rng_->choice_next(0);
  replay_trajectory(30, 50);
  EXPECT_GE(moves().size(), 31u);
}

TEST_F(Humanize, SegmentOfFiveIsReplayedOfFourIsNot) {
  write_library(R"([[{"x": 0, "y": 0}, {"x": 1, "y": 5}, {"x": 2, "y": 6}, {"x": 4, "y": 10}]])");
  fake::set_pointer(10, 10);
  replay_trajectory(20, 30);
  EXPECT_EQ(moves().size(), 31u) << "a curved move of 30 steps";
  EXPECT_EQ(clock_.sleeps().size(), 31u);
}

TEST_F(Humanize, FlatAxisRunsLinearlyToTheTarget) {
  struct Case {
    const char* lib;
  } cases[] = {
      // Integer samples whose first and last x agree, with a wobble between.
      {R"([[{"x": 100, "y": 0}, {"x": 103, "y": 10}, {"x": 97, "y": 20}, {"x": 101, "y": 30}, {"x": 100, "y": 40}]])"},
      // Real samples whose x extent is below one pixel.
      {R"([[{"x": 100, "y": 0}, {"x": 100.2, "y": 10}, {"x": 99.9, "y": 20}, {"x": 100.3, "y": 30}, {"x": 100.5, "y": 40}]])"},
  };
  for (const auto& c : cases) {
    fake::clear_events();
    write_library(c.lib);
    fake::set_pointer(500, 500);
    replay_trajectory(300, 600);
    EXPECT_THAT(fake::event_lines(), ElementsAre("move_to 500 500 0", "move_to 450 525 0", "move_to 400 550 0",
                                                 "move_to 350 575 0", "move_to 300 600 0"))
        << c.lib;
  }
}

TEST_F(Humanize, ReplayTruncatesNegativeValuesTowardZero) {
  // x runs 0 .. 8 and is stretched onto 2 -> -2 (kx = -0.5).
  write_library(R"([[{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 3, "y": 2}, {"x": 7, "y": 3}, {"x": 8, "y": 4}]])");
  fake::set_screen_size(1920, 1080);
  fake::set_pointer(2, 100);
  replay_trajectory(-2, 104);  // kx = -4 / 8 = -0.5
  // x: 2, 1.5 -> 1, 0.5 -> 0, -1.5 -> -1, -2
  std::vector<int> xs;
  for (const auto& e : moves()) xs.push_back(e.x);
  EXPECT_THAT(xs, ElementsAre(2, 1, 0, -1, -2));
}

TEST_F(Humanize, LibraryOfTheWrongShapeFailsTheReplay) {
  for (const char* bad : {R"({"a": 1})", "[1, 2]", R"([[1, 2, 3, 4, 5]])",
                          R"([[{"x": "1", "y": 1}, {}, {}, {}, {}]])"}) {
    write_library(bad);
    fake::set_pointer(10, 10);
    fake::clear_events();
    EXPECT_THROW(replay_trajectory(100, 100), std::runtime_error) << bad;
    EXPECT_TRUE(moves().empty()) << bad;
  }
}

TEST_F(Humanize, EmptyMissingOrBrokenLibraryGivesTheCurvedMove) {
  for (const char* text : {"", "[]", "{}", "not json"}) {
    if (*text) write_library(text);
    fake::clear_events();
    clock_.clear_sleeps();
    fake::set_pointer(10, 10);
    replay_trajectory(200, 200);
    EXPECT_EQ(moves().size(), 31u) << text;
  }
}

TEST_F(Humanize, HumanMoveReplaysBelowSeventyPercent) {
  fake::set_pointer(500, 500);
  // No library: no draw for the choice at all.
  human_move(300, 600);
  EXPECT_EQ(draw_kinds()[0], "uniform(0.15, 0.35)");

  write_library(EXAMPLE_SEGMENT);
  struct Case {
    double r;
    bool replay;
  } cases[] = {{0.0, true}, {0.69, true}, {0.6999999, true}, {0.7, false}, {0.95, false}};
  for (const auto& c : cases) {
    fake::set_pointer(500, 500);
    fake::clear_events();
    rng_ = std::make_shared<rng::Scripted>();
    rng::ScopedRandom scoped(rng_);
    rng_->unit_next(c.r);
    human_move(300, 600);
    EXPECT_EQ(draw_kinds()[0], "unit()");
    EXPECT_EQ(draw_kinds()[1], c.replay ? "choice(1)" : "uniform(0.15, 0.35)") << c.r;
    EXPECT_EQ(moves().size(), c.replay ? 5u : 31u) << c.r;
    EXPECT_EQ(moves().back(), (fake::Event{EK::move_to, 300, 600}));
  }
}

TEST_F(Humanize, HumanMoveWithAnEmptyLibraryMakesNoDraw) {
  write_library("[]");
  fake::set_pointer(10, 10);
  human_move(20, 20);
  EXPECT_EQ(draw_kinds()[0], "uniform(0.15, 0.35)");
}

// ------------------------------------------------------------ recorder

TEST_F(Humanize, RecorderDialogueSamplesAndFile) {
  // The sleeper advances the manual clock and moves the pointer a step.
  int tick = 0;
  clock::ScopedClock moving([&] { return clock_.now(); },
                            [&](double s) {
                              clock_.advance(s);
                              ++tick;
                              fake::set_pointer(10 + tick, 20 + 2 * tick);
                            });
  fake::set_pointer(10, 20);
  std::istringstream in("\n\n");
  std::ostringstream out;
  const auto lib = record_trajectories(2, 0.035, in, out);
  ASSERT_EQ(lib.size(), 2u);
  ASSERT_EQ(lib[0].size(), 4u);  // at 0, 0.01, 0.02 and 0.03 s
  EXPECT_EQ(lib[0][0], (TrajectorySample{10, 20, 0.0}));
  EXPECT_EQ(lib[0][1], (TrajectorySample{11, 22, 0.01}));
  EXPECT_EQ(lib[0][3], (TrajectorySample{13, 26, 0.03}));
  EXPECT_EQ(lib[1][0], (TrajectorySample{14, 28, 0.0}));

  const auto path = std::filesystem::absolute(app_.path() / "core" / "trajectory_lib.json");
  EXPECT_EQ(out.str(),
            "[轨迹录制] 准备录制 2 段轨迹，每段 0.035 秒\n"
            "  按 Enter 开始第 1/2 段（然后自由移动鼠标）...  ✓ 第 1 段录制完成 (4 个采样点)\n"
            "  按 Enter 开始第 2/2 段（然后自由移动鼠标）...  ✓ 第 2 段录制完成 (4 个采样点)\n"
            "[轨迹录制] 已保存到 " + path.string() + "\n");
  EXPECT_EQ(files::read_file(path),
            R"([[{"x": 10, "y": 20, "t": 0.0}, {"x": 11, "y": 22, "t": 0.01}, {"x": 12, "y": 24, "t": 0.02}, )"
            R"({"x": 13, "y": 26, "t": 0.03}], [{"x": 14, "y": 28, "t": 0.0}, {"x": 15, "y": 30, "t": 0.01}, )"
            R"({"x": 16, "y": 32, "t": 0.02}, {"x": 17, "y": 34, "t": 0.03}]])");
  // What the recorder writes, the replay reads.
  ASSERT_TRUE(_load_trajectory_library().has_value());
  EXPECT_EQ(_load_trajectory_library()->size(), 2u);
}

TEST_F(Humanize, RecorderWithCountZeroWritesAnEmptyList) {
  std::istringstream in("");
  std::ostringstream out;
  EXPECT_TRUE(record_trajectories(0, 5.0, in, out).empty());
  EXPECT_THAT(out.str(), HasSubstr("[轨迹录制] 准备录制 0 段轨迹，每段 5.0 秒\n[轨迹录制] 已保存到 "));
  EXPECT_EQ(files::read_file(app_.path() / "core" / "trajectory_lib.json"), "[]");
}

TEST_F(Humanize, RecorderEndOfInputWritesNothing) {
  write_library("[[]]");
  std::istringstream in("\n");
  std::ostringstream out;
  EXPECT_THROW(record_trajectories(2, 0.02, in, out), std::runtime_error);
  EXPECT_EQ(files::read_file(app_.path() / "core" / "trajectory_lib.json"), "[[]]");
}

TEST_F(Humanize, RealTextReadsBackWithADecimalPoint) {
  EXPECT_EQ(real_text(5.0), "5.0");
  EXPECT_EQ(real_text(0.0), "0.0");
  EXPECT_EQ(real_text(0.0104), "0.0104");
  EXPECT_EQ(real_text(4.9991), "4.9991");
  EXPECT_EQ(real_text(2.5), "2.5");
  EXPECT_EQ(real_text(0.1 + 0.2), "0.30000000000000004");
  // Whole numbers of several digits stay positional; only very small or very
  // large values take an exponent.
  EXPECT_EQ(real_text(10.0), "10.0");
  EXPECT_EQ(real_text(100.0), "100.0");
  EXPECT_EQ(real_text(12.5), "12.5");
  EXPECT_EQ(real_text(1234.5678), "1234.5678");
  EXPECT_EQ(real_text(0.0001), "0.0001");
  EXPECT_EQ(real_text(1e15), "1000000000000000.0");
  EXPECT_EQ(real_text(1e-5), "1e-05");
  EXPECT_EQ(real_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(real_text(1e16), "1e+16");
  EXPECT_EQ(real_text(123456789012345678.0), "1.2345678901234568e+17");
}

TEST_F(Humanize, RecordCommandLine) {
  std::vector<std::string> plain = {"tarvelo"};
  std::vector<char*> argv;
  for (auto& s : plain) argv.push_back(s.data());
  EXPECT_FALSE(record_command(static_cast<int>(argv.size()), argv.data()).has_value());

  std::vector<std::string> bad = {"tarvelo", "--record-trajectories", "many"};
  argv.clear();
  for (auto& s : bad) argv.push_back(s.data());
  EXPECT_EQ(record_command(static_cast<int>(argv.size()), argv.data()), 2);

  std::vector<std::string> zero = {"tarvelo", "--record-trajectories", "0", "1.5"};
  argv.clear();
  for (auto& s : zero) argv.push_back(s.data());
  testing::internal::CaptureStdout();
  EXPECT_EQ(record_command(static_cast<int>(argv.size()), argv.data()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("准备录制 0 段轨迹，每段 1.5 秒"));
  EXPECT_EQ(files::read_file(app_.path() / "core" / "trajectory_lib.json"), "[]");
}

// ------------------------------------------------------------ clicks

TEST_F(Humanize, ClickJitterIsTruncatedTowardZero) {
  struct Case {
    int x, y;
    double jx, jy;
    int tx, ty;
  } cases[] = {{100, 100, 1.7, -2.0, 101, 98}, {100, 100, 2.0, -0.5, 102, 99},
               {1, 500, -1.5, -0.9, 0, 499} /* -0.5 and 499.1 */, {100, 100, -0.01, 0.99, 99, 100}};
  for (const auto& c : cases) {
    fake::reset();
    fake::set_pointer(500, 500);
    rng_ = std::make_shared<rng::Scripted>();
    rng::ScopedRandom scoped(rng_);
    rng_->uniform_next(c.jx).uniform_next(c.jy);
    human_click(c.x, c.y);
    EXPECT_EQ(draw_kinds()[0], "uniform(-2, 2)");
    EXPECT_EQ(draw_kinds()[1], "uniform(-2, 2)");
    EXPECT_EQ(moves().back(), (fake::Event{EK::move_to, c.tx, c.ty})) << c.jx << " " << c.jy;
  }
}

TEST_F(Humanize, ClickPressesAfterTheMoveWithMeasuredHolds) {
  fake::set_pointer(500, 500);
  human_click(100, 100);
  const auto lines = fake::event_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
              ElementsAre("move_to 100 100 0", "button_down primary", "button_up primary"));
  const auto& s = clock_.sleeps();
  // 31 sleeps of the move, then U(0.05, 0.15) and U(0.03, 0.2) at their midpoints.
  ASSERT_EQ(s.size(), 33u);
  EXPECT_THAT(s[31], Near(0.1));
  EXPECT_THAT(s[32], Near(0.115));
  const auto d = draw_kinds();
  EXPECT_THAT(std::vector<std::string>(d.end() - 2, d.end()),
              ElementsAre("uniform(0.05, 0.15)", "uniform(0.03, 0.2)"));
}

TEST_F(Humanize, DoubleClickDoesNotMoveBetweenItsClicks) {
  fake::set_pointer(500, 500);
  human_double_click(100, 100);
  const auto lines = fake::event_lines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
              ElementsAre("move_to 100 100 0", "button_down primary", "button_up primary",
                          "button_down primary", "button_up primary"));
  const auto d = draw_kinds();
  EXPECT_THAT(std::vector<std::string>(d.end() - 4, d.end()),
              ElementsAre("uniform(0.05, 0.15)", "uniform(0.03, 0.2)", "uniform(0.06, 0.15)",
                          "uniform(0.02, 0.08)"));
  const auto& s = clock_.sleeps();
  EXPECT_THAT(std::vector<double>(s.end() - 4, s.end()),
              ElementsAre(Near(0.1), Near(0.115), Near(0.105), Near(0.05)));
}

// ------------------------------------------------------------ typing

TEST_F(Humanize, TypingKeyByKeyWithDelaysAndPauses) {
  rng_->uniform_next(0.1).unit_next(0.079).uniform_next(0.5)  // "a": delay, pause drawn and taken
      .uniform_next(0.12).unit_next(0.08)                        // "你": delay, no pause
      .uniform_next(0.07).unit_next(0.9);                        // "\n"
  human_type("a你\n");
  EXPECT_THAT(fake::event_lines(), ElementsAre("key_press a", "type_text 你", "key_press enter"));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(0.1, 0.5, 0.12, 0.07));
  EXPECT_THAT(draw_kinds(), ElementsAre("uniform(0.06, 0.16)", "unit()", "uniform(0.3, 1.2)",
                                        "uniform(0.06, 0.16)", "unit()", "uniform(0.06, 0.16)", "unit()"));
}

TEST_F(Humanize, TypingEachNonAsciiCharacterAlone) {
  human_type("你好, Tarvelo");
  std::vector<std::string> expected = {"type_text 你", "type_text 好", "key_press ,", "key_press  "};
  for (char c : std::string("Tarvelo")) expected.push_back(std::string("key_press ") + c);
  EXPECT_EQ(fake::event_lines(), expected);
  EXPECT_EQ(clock_.sleeps().size(), 11u);
}

TEST_F(Humanize, TypingNothingDoesNothing) {
  human_type("");
  EXPECT_TRUE(fake::events().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(Humanize, PastingLeavesTheClipboardEmpty) {
  fake::set_clipboard("earlier");
  rng_->uniform_next(2.5);
  human_type("粘贴的文字", true);
  EXPECT_THAT(fake::event_lines(),
              ElementsAre("clipboard_set 粘贴的文字", "key_down ctrl", "key_down v", "key_up v", "key_up ctrl",
                          "clipboard_set "));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(2.5, 0.3));
  EXPECT_THAT(draw_kinds(), ElementsAre("uniform(1, 3)"));
  EXPECT_FALSE(platform::clipboard_get().has_value());
}

// ------------------------------------------------------------ scrolling and waits

TEST_F(Humanize, ScrollFactorsByRunLength) {
  const std::vector<std::vector<double>> table = {
      {0.7}, {0.7, 0.7}, {0.7, 1.0, 0.7}, {0.7, 0.9, 0.9, 0.7}, {0.7, 0.85, 1.0, 0.85, 0.7},
      {0.7, 0.82, 0.94, 0.94, 0.82, 0.7}};
  for (std::size_t n = 1; n <= table.size(); ++n) {
    for (int sign : {-1, 1}) {
      fake::clear_events();
      clock_.clear_sleeps();
      for (std::size_t i = 0; i < n; ++i) rng_->uniform_next(0.1);
      human_scroll(sign * static_cast<int>(n));
      const auto ev = fake::events();
      ASSERT_EQ(ev.size(), n);
      for (const auto& e : ev) {
        EXPECT_EQ(e.kind, EK::wheel);
        EXPECT_EQ(e.direction, sign);
      }
      ASSERT_EQ(clock_.sleeps().size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(clock_.sleeps()[i], 0.1 * table[n - 1][i], 1e-12) << n << " " << i;
    }
  }
}

TEST_F(Humanize, ScrollOfZeroAndScrollAtAPoint) {
  human_scroll(0);
  EXPECT_TRUE(fake::events().empty());
  EXPECT_TRUE(clock_.sleeps().empty());

  fake::set_pointer(500, 500);
  human_scroll(-2, 300);  // only x: no move
  EXPECT_THAT(fake::event_lines(), ElementsAre("wheel -1", "wheel -1"));

  fake::clear_events();
  human_scroll(1, 300, 400);
  const auto lines = fake::event_lines();
  EXPECT_EQ(moves().size(), 31u);
  EXPECT_EQ(moves().back(), (fake::Event{EK::move_to, 300, 400}));
  EXPECT_EQ(lines.back(), "wheel 1");
}

TEST_F(Humanize, DefaultScrollIsThreeNotchesDown) {
  rng_->uniform_next(0.05).uniform_next(0.15).uniform_next(0.1);
  human_scroll();
  EXPECT_THAT(fake::event_lines(), ElementsAre("wheel -1", "wheel -1", "wheel -1"));
  ASSERT_EQ(clock_.sleeps().size(), 3u);
  EXPECT_NEAR(clock_.sleeps()[0], 0.05 * 0.7, 1e-12);
  EXPECT_NEAR(clock_.sleeps()[1], 0.15 * 1.0, 1e-12);
  EXPECT_NEAR(clock_.sleeps()[2], 0.1 * 0.7, 1e-12);
  EXPECT_THAT(draw_kinds(), ElementsAre("uniform(0.05, 0.15)", "uniform(0.05, 0.15)", "uniform(0.05, 0.15)"));
}

TEST_F(Humanize, WaitDrawsBetweenItsBounds) {
  human_wait();
  human_wait(1.0, 2.0);
  EXPECT_THAT(draw_kinds(), ElementsAre("uniform(1.5, 4)", "uniform(1, 2)"));
  EXPECT_THAT(clock_.sleeps(), ElementsAre(2.75, 1.5));

  // The real generator: reversed bounds still wait between the two.
  scoped_rng_.reset();
  clock_.clear_sleeps();
  for (int i = 0; i < 200; ++i) human_wait(4.0, 1.5);
  for (double s : clock_.sleeps()) {
    EXPECT_GE(s, 1.5);
    EXPECT_LE(s, 4.0);
  }
}

// ------------------------------------------------------------ file dialog

TEST_F(Humanize, FileDialogTypesThePathWhenADialogShows) {
  fake::set_windows({{1, "Chromium"}, {2, "Open File"}});
  EXPECT_TRUE(handle_file_dialog("/tmp/简历.pdf"));
  const auto lines = fake::event_lines();
  std::vector<std::string> expected;
  for (const char* c : {"/", "t", "m", "p", "/", "简", "历", ".", "p", "d", "f"}) expected.push_back(std::string("type_text ") + c);
  expected.push_back("key_press enter");
  EXPECT_EQ(lines, expected);
  std::vector<double> sleeps = {0.3};
  for (int i = 0; i < 10; ++i) sleeps.push_back(0.02);
  sleeps.push_back(0.3);
  sleeps.push_back(0.8);
  EXPECT_EQ(clock_.sleeps(), sleeps);
}

TEST_F(Humanize, FileDialogWaitsForTheWindowUntilTheTimeout) {
  // No dialog: lookups every 0.2 s until 0.9 s have passed, then false.
  EXPECT_FALSE(handle_file_dialog("/x", 0.9));
  EXPECT_TRUE(fake::events().empty());
  ASSERT_EQ(clock_.sleeps().size(), 5u);
  for (double s : clock_.sleeps()) EXPECT_DOUBLE_EQ(s, 0.2);

  // A dialog that shows after the second lookup.
  clock_.clear_sleeps();
  int slept = 0;
  clock::ScopedClock appearing([&] { return clock_.now(); },
                               [&](double s) {
                                 clock_.advance(s);
                                 if (++slept == 2) fake::set_windows({{7, "打开"}});
                               });
  EXPECT_TRUE(handle_file_dialog("a", 5.0));
  EXPECT_EQ(fake::event_lines(), (std::vector<std::string>{"type_text a", "key_press enter"}));
}

TEST_F(Humanize, FileDialogWithNoTimeLeftLooksNothingUp) {
  fake::set_windows({{2, "Open"}});
  EXPECT_FALSE(handle_file_dialog("/x", 0));
  EXPECT_FALSE(handle_file_dialog("/x", -1));
  EXPECT_TRUE(fake::events().empty());
  EXPECT_TRUE(clock_.sleeps().empty());
}

// ------------------------------------------------------------ scale and coordinates

TEST_F(Humanize, ScreenScaleAndPagePoints) {
  fake::set_display_scale(1.5);
  EXPECT_DOUBLE_EQ(get_screen_scale(), 1.5);
  struct Case {
    double bx, by;
    int left, top, toolbar;
    std::optional<double> scale;
    std::pair<int, int> want;
  } cases[] = {
      {100.0, 200.0, 10, 20, 90, 1.25, {135, 360}},
      {100.0, 200.0, 10, 20, 90, 1.5, {160, 410}},
      {10.5, 0.0, -20, 0, 90, 1.0, {-9, 90}},  // -9.5 truncates toward zero
      {100.0, 200.0, 10, 20, 0, std::nullopt, {160, 320}},  // the display's scale, asked now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_to_screen(c.bx, c.by, c.left, c.top, c.toolbar, c.scale), c.want) << c.bx;
  }
  EXPECT_EQ(browser_to_screen(100.0, 200.0, 10, 20), (std::pair<int, int>{160, 410}));
  fake::set_display_scale(1.25);
  EXPECT_EQ(browser_to_screen(100.0, 200.0, 10, 20), (std::pair<int, int>{135, 360}));
}

TEST_F(Humanize, CoreOffersTheOperationsUnderItsName) {
  fake::set_pointer(500, 500);
  core::human_move(10, 20);
  EXPECT_EQ(moves().back(), (fake::Event{EK::move_to, 10, 20}));
  EXPECT_EQ(core::browser_to_screen(1, 1, 0, 0, 0, 2.0), (std::pair<int, int>{2, 2}));
  EXPECT_DOUBLE_EQ(core::get_screen_scale(), 1.0);
}

}  // namespace
}  // namespace tarvelo::humanize
