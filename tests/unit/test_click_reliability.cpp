// The reliable click on the in-memory desktop: approach, press, verification,
// retries, the breaker and its failure log.
#include "core/click_reliability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/clock.h"
#include "lib/files.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/program.h"
#include "tests/support/scripted_input.h"

namespace tarvelo::click_reliability {
namespace {

namespace fake = platform::fake;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using EK = fake::EventKind;

// Sleeps and durations are sums and products of doubles such as 0.01 + 0.001 * i, so they are
// compared with a tiny tolerance, not bit for bit.
auto Near(double v) { return ::testing::DoubleNear(v, 1e-12); }

// Runs the click code on scripted random draws and a manual clock. The breaker is shared by the
// whole process, so it is reset on both sides of a test; otherwise failures counted in one test
// could pause the clicks of the next.
class ClickReliability : public test::ScriptedInputTest {
 protected:
  ClickReliability() : ScriptedInputTest(1'741'000'000.0) {}
  void SetUp() override {
    ScriptedInputTest::SetUp();
    _set_click_breaker(ClickBreaker{});
    // Starts away from the corner (0, 0), where the fail-safe turns every attempt into an error.
    fake::set_pointer(100, 100);
  }
  void TearDown() override { _set_click_breaker(ClickBreaker{}); }

  // Removed with the fixture object, which is after TearDown has dropped the breaker that may hold
  // a log path in here.
  test::TempDir dir_{"tarvelo-click-"};
};

// A paused_until of 0 lies before any clock reading used here, so it stands for no pause.
TEST_F(ClickReliability, FreshBreakerIsOpen) {
  EXPECT_FALSE(_is_paused());
  EXPECT_EQ(_click_breaker().failures, 0);
  EXPECT_EQ(_click_breaker().paused_until, 0);
  EXPECT_FALSE(_click_breaker().log_path.has_value());
}

// Scripted values are used up in the order of the draws: the step count, then x offset, y offset
// and duration for each step, then the two offsets of the final jump. The list at the end pins
// that order and the ranges.
TEST_F(ClickReliability, ApproachDrawsStepsOffsetsAndDurations) {
  rng_->integer_next(8);
  // (1, 1) to (0, 0) in 8 steps: the line gives 1 - i/8; offsets push it off.
  const int ox[8] = {-3, 3, 0, 1, -1, 2, -2, 0};
  const int oy[8] = {3, -3, 0, 0, 0, 0, 0, 0};
  // Gives each step its own duration, 0.010 for the first and 0.011 for the second, so a duration
  // that lands on the wrong event shows.
  for (int i = 0; i < 8; ++i) rng_->integer_next(ox[i]).integer_next(oy[i]).uniform_next(0.01 + 0.001 * i);
  rng_->integer_next(-1).integer_next(1);
  fake::set_pointer(1, 1);
  platform::set_fail_safe(false);  // the steps pass the corner (0, 0)
  _natural_mouse_move(0, 0);
  const auto ev = fake::events();
  // Eight steps and the final jump.
  ASSERT_EQ(ev.size(), 9u);
  // i = 1: 1 - 0.125 - 3 = -2.125 -> -2 (toward zero); y 0.875 + 3 -> 3.
  EXPECT_EQ(ev[0].x, -2);
  EXPECT_EQ(ev[0].y, 3);
  EXPECT_THAT(ev[0].seconds, Near(0.01));
  // i = 2: 0.75 + 3 -> 3; y 0.75 - 3 = -2.25 -> -2.
  EXPECT_EQ(ev[1].x, 3);
  EXPECT_EQ(ev[1].y, -2);
  EXPECT_THAT(ev[1].seconds, Near(0.011));
  // i = 8 lands on the line's end plus its offset.
  EXPECT_EQ(ev[7].x, 0);
  EXPECT_EQ(ev[7].y, 0);
  // The final jump: at once, within one pixel, x offset first.
  EXPECT_EQ(ev[8], (fake::Event{EK::move_to, -1, 1}));
  std::vector<std::string> expected = {"integer(8, 18)"};
  for (int i = 0; i < 8; ++i) {
    expected.push_back("integer(-3, 3)");
    expected.push_back("integer(-3, 3)");
    expected.push_back("uniform(0.01, 0.04)");
  }
  expected.push_back("integer(-1, 1)");
  expected.push_back("integer(-1, 1)");
  EXPECT_EQ(draw_kinds(), expected);
}

// With 10 steps from (100, 100) to (200, 150) each step adds 10 and 5. Unscripted offsets come out
// at the low end of their range, so step 1 lands on 100 + 10 - 3 = 107 and 100 + 5 - 3 = 102.
TEST_F(ClickReliability, ApproachFollowsTheLineInEqualSteps) {
  rng_->integer_next(10);
  fake::set_pointer(100, 100);
  _natural_mouse_move(200, 150);  // offsets at their scripted default: -3
  const auto ev = fake::events();
  ASSERT_EQ(ev.size(), 11u);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(ev[i - 1].x, 100 + 10 * i - 3);
    EXPECT_EQ(ev[i - 1].y, static_cast<int>(100 + 5 * i - 3));
    EXPECT_GT(ev[i - 1].seconds, 0);
  }
  // The jump has its own range of -1 to 1, whose low end puts it at 199, 149 instead of 197, 147.
  EXPECT_EQ(ev[10], (fake::Event{EK::move_to, 199, 149}));
}

TEST_F(ClickReliability, WithoutReadersTheFirstCleanAttemptSucceeds) {
  rng_->integer_next(12);
  EXPECT_TRUE(safe_click(300, 200));
  const auto lines = fake::event_lines();
  // 12 steps, the final jump, then press and release, which makes the button events numbers 13 and
  // 14.
  ASSERT_EQ(lines.size(), 12u + 1u + 2u);
  EXPECT_EQ(lines[13], "button_down left");
  EXPECT_EQ(lines[14], "button_up left");
  EXPECT_EQ(_click_breaker().failures, 0);
  // Pause before the press, the hold and the pause after the release.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(Near(0.2), Near(0.1), Near(0.05)));
  const auto d = draw_kinds();
  // These draws are the three sleeps above: unscripted uniform draws give the middle of the range,
  // so 0.1 to 0.3 becomes 0.2.
  EXPECT_THAT(std::vector<std::string>(d.end() - 3, d.end()),
              ElementsAre("uniform(0.1, 0.3)", "uniform(0.05, 0.15)", "uniform(0.02, 0.08)"));
}

TEST_F(ClickReliability, TwoErroringAttemptsCountTwoFailuresAndWaitOnce) {
  init_breaker(dir_.str());
  // Throwing from the hook makes the press itself fail. The event is still recorded, which is why
  // two presses can be counted below.
  fake::set_event_hook([](const fake::Event& e) {
    if (e.kind == EK::button_down) throw platform::Error("button stuck");
  });
  EXPECT_FALSE(safe_click(640, 512, "jd_expand"));
  EXPECT_EQ(_click_breaker().failures, 2);
  EXPECT_EQ(count(EK::button_down), 2);
  // Per attempt: the pause before the press; one retry wait between the two.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(Near(0.2), Near(1.0), Near(0.2)));
  const std::string log = files::read_file(dir_.path() / "click_failures.log");
  EXPECT_THAT(log, HasSubstr("] jd_expand @ (640,512): 异常: button stuck\n"));
  // One line for each failed attempt, not one for the whole click.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// The same reader serves as before and after, so the two values cannot differ. Two attempts with
// two readings each make 4 calls.
TEST_F(ClickReliability, EqualReadingsFailBothAttempts) {
  int reads = 0;
  auto reader = [&] {
    ++reads;
    return json("same");
  };
  EXPECT_FALSE(safe_click(10, 10, "x", reader, reader));
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(_click_breaker().failures, 2);
  // Attempt: 0.2 pause, 0.1 hold, 0.05 after; then 0.55 between the readings;
  // 1.0 retry wait once.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(Near(0.2), Near(0.1), Near(0.05), Near(0.55), Near(1.0), Near(0.2),
                                           Near(0.1), Near(0.05), Near(0.55)));
}

// Both readings are taken after the button is released. The first sees the release as the latest
// event; the second comes after the fourth sleep, which is the wait between the readings.
TEST_F(ClickReliability, ReadersRunAfterTheClick) {
  std::vector<std::string> seen;
  auto before = [&] {
    seen.push_back("before after " + fake::event_lines().back());
    return json(1);
  };
  auto after = [&] {
    seen.push_back("after at " + std::to_string(clock_.sleeps().size()) + " sleeps");
    return json(2);
  };
  EXPECT_TRUE(safe_click(10, 10, "x", before, after));
  EXPECT_THAT(seen, ElementsAre("before after button_up left", "after at 4 sleeps"));
}

// The first attempt reads 1 and 1 and raises the count from 2 to 3; the second reads 1 and 2, is
// verified and takes one off again, back to 2.
TEST_F(ClickReliability, FailedThenVerifiedLeavesTheCountAsItWas) {
  _set_click_breaker(ClickBreaker{2, 0, std::nullopt});
  int after_calls = 0;
  auto before = [] { return json(1); };
  auto after = [&] { return json(++after_calls == 1 ? 1 : 2); };
  EXPECT_TRUE(safe_click(10, 10, "x", before, after));
  EXPECT_EQ(_click_breaker().failures, 2);
  EXPECT_EQ(count(EK::button_down), 2);
}

// A verified click lowers the count by one and does not reset it: 3 becomes 2, while 0 stays 0.
TEST_F(ClickReliability, VerifiedSuccessNeverGoesBelowZero) {
  auto before = [] { return json(1); };
  auto after = [] { return json(2); };
  EXPECT_TRUE(safe_click(10, 10, "x", before, after));
  EXPECT_EQ(_click_breaker().failures, 0);
  _set_click_breaker(ClickBreaker{3, 0, std::nullopt});
  EXPECT_TRUE(safe_click(10, 10, "x", before, after));
  EXPECT_EQ(_click_breaker().failures, 2);
}

// Verification needs both readers. With just one, it is not called at all and a click without an
// error counts as a success.
TEST_F(ClickReliability, OneReaderAloneMeansNoVerification) {
  int reads = 0;
  auto reader = [&] {
    ++reads;
    return json(1);
  };
  EXPECT_TRUE(safe_click(10, 10, "x", reader, nullptr));
  EXPECT_TRUE(safe_click(10, 10, "x", nullptr, reader));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(count(EK::button_down), 2);
  EXPECT_EQ(_click_breaker().failures, 0);
}

TEST_F(ClickReliability, ReaderErrorFailsTheVerification) {
  init_breaker(dir_.str());
  // The return type must be spelled out: a body that only throws would otherwise be deduced as
  // void, which does not convert to json.
  auto before = []() -> json { throw std::runtime_error("page gone"); };
  auto after = [] { return json(2); };
  EXPECT_FALSE(safe_click(10, 10, "x", before, after));
  EXPECT_EQ(_click_breaker().failures, 2);
  const std::string log = files::read_file(dir_.path() / "click_failures.log");
  EXPECT_THAT(log, HasSubstr("x @ (10,10): 验证失败：点击前后状态无变化\n"));
  // The reader's own message is dropped; the log gives the same reason as for two equal readings.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("page gone")));
  // The failing reader stops the verification before its wait.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(Near(0.2), Near(0.1), Near(0.05), Near(1.0), Near(0.2), Near(0.1),
                                           Near(0.05)));
}

TEST_F(ClickReliability, FifthFailurePausesTheBreaker) {
  // Starting at 4, attempt 1 brings the count to 5 and attempt 2 to 6. The pause is tested once on
  // entry to safe_click, so both attempts still run.
  _set_click_breaker(ClickBreaker{4, 0, std::nullopt});
  fake::set_event_hook([](const fake::Event& e) {
    if (e.kind == EK::button_down) throw platform::Error("no");
  });
  testing::internal::CaptureStdout();
  EXPECT_FALSE(safe_click(10, 10, "jd_expand"));
  std::string out = testing::internal::GetCapturedStdout();
  // The pause starting in attempt 1 does not stop attempt 2; each failure at
  // 5 or more starts a new pause and says so.
  EXPECT_EQ(count(EK::button_down), 2);
  EXPECT_EQ(out, "[ClickBreaker] 连续5次失败，熔断30分钟\n[ClickBreaker] 连续5次失败，熔断30分钟\n");
  EXPECT_EQ(_click_breaker().failures, 6);
  // Nothing sleeps after the second failure, so the pause of 1800 seconds counts from the present
  // clock time.
  EXPECT_NEAR(_click_breaker().paused_until, clock_.now() + 1800, 1e-6);

  // While paused: the skip message, false, no input.
  fake::clear_events();
  // One second short of the end of the pause; the further 2 seconds below go past it.
  clock_.advance(1799);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(safe_click(10, 10, "jd_expand"));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ClickReliability] 熔断器中，跳过点击 jd_expand\n");
  EXPECT_TRUE(fake::events().empty());

  // After the pause, with the count still at 6, the next failure pauses again.
  clock_.advance(2);
  EXPECT_FALSE(_is_paused());
  fake::set_event_hook(nullptr);
  auto same = [] { return json(0); };
  testing::internal::CaptureStdout();
  fake::set_event_hook([](const fake::Event& e) {
    if (e.kind == EK::button_down) throw platform::Error("no");
  });
  EXPECT_FALSE(safe_click(10, 10, "jd_expand", same, same));
  out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[ClickBreaker] 连续5次失败，熔断30分钟"));
  EXPECT_TRUE(_is_paused());
  // The two failed presses bring 6 to 8. The readers play no part, because the press throws before
  // they are reached.
  EXPECT_EQ(_click_breaker().failures, 8);
}

// Calls _record_failure directly to test the limit without clicks: the fourth failure leaves the
// breaker open, the fifth pauses it.
TEST_F(ClickReliability, ExactlyFourFailuresDoNotPause) {
  _set_click_breaker(ClickBreaker{3, 0, std::nullopt});
  _record_failure("a", 1, 2, "r");
  EXPECT_FALSE(_is_paused());
  testing::internal::CaptureStdout();
  _record_failure("a", 1, 2, "r");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ClickBreaker] 连续5次失败，熔断30分钟\n");
  EXPECT_TRUE(_is_paused());
}

TEST_F(ClickReliability, FailSafeIsAnAttemptError) {
  init_breaker(dir_.str());
  // The pointer sits in the fail-safe corner, so each attempt ends before its first move and no
  // event is recorded, yet both are counted and logged under the default step name.
  fake::set_pointer(0, 0);
  EXPECT_FALSE(safe_click(500, 500));
  EXPECT_EQ(_click_breaker().failures, 2);
  EXPECT_TRUE(fake::events().empty());
  EXPECT_THAT(files::read_file(dir_.path() / "click_failures.log"), HasSubstr("unknown @ (500,500): 异常: fail-safe"));
}

TEST_F(ClickReliability, InitBreakerSetsTheLogPathOnlyWithADirectory) {
  init_breaker(dir_.str());
  const auto want = (dir_.path() / "click_failures.log").string();
  EXPECT_EQ(_click_breaker().log_path, want);
  // Neither an empty text nor a missing directory clears a path that was set earlier.
  init_breaker("");
  init_breaker(std::nullopt);
  EXPECT_EQ(_click_breaker().log_path, want);
}

// Two missing levels, a and b, must both be created by the time the line is written.
TEST_F(ClickReliability, FirstLoggedFailureCreatesTheDirectory) {
  const auto nested = dir_.path() / "a" / "b";
  init_breaker(nested.string());
  _record_failure("s", 1, 2, "r");
  EXPECT_TRUE(files::exists(nested / "click_failures.log"));
}

TEST_F(ClickReliability, FailureLineLooksAsDocumented) {
  // Built from local time because the line prints local time, so the expected text holds in any
  // time zone.
  const double t = clock::local_to_epoch(2025, 3, 4, 9, 15, 2);
  EXPECT_EQ(_failure_line(t, "unknown", 640, 512, VERIFY_FAILED_REASON),
            "[2025-03-04 09:15:02] unknown @ (640,512): 验证失败：点击前后状态无变化");
  // A failed verification through safe_click writes that line.
  clock_.set(t);
  init_breaker(dir_.str());
  auto same = [] { return json::array({1, 2}); };
  // The first failure comes 0.9 s later (pauses and the verification wait).
  EXPECT_FALSE(safe_click(640, 512, DEFAULT_STEP_NAME, same, same));
  // The stamp drops fractions: 0.2 + 0.1 + 0.05 + 0.55 = 0.9 s after 09:15:02 still prints :02.
  // Only the first line is compared, since the second failure comes after the retry wait and has a
  // later stamp.
  const std::string log = files::read_file(dir_.path() / "click_failures.log");
  EXPECT_EQ(log.substr(0, log.find('\n')), "[2025-03-04 09:15:02] unknown @ (640,512): 验证失败：点击前后状态无变化");
}

TEST_F(ClickReliability, LogWriteErrorsLeaveSafeClickUncounted) {
  // The log's directory cannot be created: a regular file stands in its way.
  files::write_file_atomic(dir_.path() / "blocker", "x");
  init_breaker((dir_.path() / "blocker" / "logs").string());
  auto same = [] { return json(1); };
  // A failure that cannot be logged leaves safe_click as an exception, and the count stays at 0.
  // The throwing hook below checks the same for an error in the press.
  EXPECT_ANY_THROW(safe_click(10, 10, "x", same, same));
  EXPECT_EQ(_click_breaker().failures, 0);
  fake::set_event_hook([](const fake::Event& e) {
    if (e.kind == EK::button_down) throw platform::Error("no");
  });
  EXPECT_ANY_THROW(safe_click(10, 10, "x"));
  EXPECT_EQ(_click_breaker().failures, 0);
}

}  // namespace
}  // namespace tarvelo::click_reliability
