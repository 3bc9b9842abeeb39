// The process-wide random source (ranges, rough distributions, a fresh seed
// per process, concurrent draws) and the scripted source for tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.h"
#include "lib/rng.h"
#include "lib/text.h"
#include "platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo::rng {
namespace {

TEST(Rng, DrawsStayInTheirRangesAndReachTheEnds) {
  std::map<std::int64_t, int> dice;
  std::set<std::size_t> picks;
  for (int i = 0; i < 20000; ++i) {
    auto d = integer(1, 6);
    ASSERT_GE(d, 1);
    ASSERT_LE(d, 6);
    ++dice[d];
    auto c = choice(3);
    ASSERT_LT(c, 3u);
    picks.insert(c);
    double u = unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    double f = uniform(-2.5, 4.0);
    ASSERT_GE(f, -2.5);
    // The upper end is allowed here, unlike for unit(), because rounding in a + (b - a) * u can
    // reach b.
    ASSERT_LE(f, 4.0);
    double r = uniform(3.0, 1.0);  // reversed bounds, like a + (b - a) * unit()
    ASSERT_GE(r, 1.0);
    ASSERT_LE(r, 3.0);
  }
  // Every draw was within 1 to 6, so six different values mean that both ends came up.
  ASSERT_EQ(dice.size(), 6u);
  // A face is expected 3333 times with a standard deviation of sqrt(20000 * 1/6 * 5/6), about 53,
  // so chance alone practically never misses by 400.
  for (auto [face, n] : dice) EXPECT_NEAR(n, 20000 / 6.0, 400) << face;  // > 7 sigma
  EXPECT_EQ(picks.size(), 3u);
  EXPECT_EQ(integer(7, 7), 7);
  EXPECT_EQ(choice(1), 0u);
  EXPECT_EQ(uniform(2.0, 2.0), 2.0);
  // This range has 2^64 values, a count that wraps to 0 in 64 bits, so a plain max - min + 1 would
  // not do. Any result is in range, which leaves only the absence of an exception to test.
  auto big = integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  (void)big;  // the full range is accepted
}

TEST(Rng, EmptyRangesAreRefused) {
  // Reversed bounds are an error for integers, while uniform takes them.
  EXPECT_THROW(integer(5, 4), std::invalid_argument);
  EXPECT_THROW(choice(0), std::invalid_argument);
}

TEST(Rng, GaussHasTheRequestedMeanAndSpread) {
  const int n = 40000;
  double sum = 0, sq = 0;
  for (int i = 0; i < n; ++i) {
    double g = gauss(10.0, 2.0);
    sum += g;
    sq += g * g;
  }
  // The variance is the mean of the squares less the square of the mean: about 104 - 100 = 4 here,
  // so a deviation of 2.
  double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  EXPECT_NEAR(mean, 10.0, 0.08);  // standard error 0.01
  EXPECT_NEAR(sd, 2.0, 0.08);
  EXPECT_EQ(gauss(3.0, 0.0), 3.0);
}

TEST(Rng, ConcurrentDrawsAreSafe) {
  std::vector<std::thread> ts;
  // Shared by all eight threads, hence atomic; it is compared only after the joins.
  std::atomic<int> out_of_range{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        if (integer(0, 9) > 9) ++out_of_range;
        if (unit() >= 1.0) ++out_of_range;
        gauss(0, 1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(out_of_range, 0);
}

// Run as a child (TARVELO_RNG_CHILD set), prints a few draws; as the parent,
// runs two children and expects different sequences: the seed is never fixed.
TEST(Rng, EachProcessGetsAFreshSeed) {
  // This branch must come before the parent's part, or each child would start children of its own
  // without end.
  if (platform::env("TARVELO_RNG_CHILD")) {
    std::printf("DRAWS %lld %lld %lld\n", static_cast<long long>(integer(0, 1'000'000'000)),
                static_cast<long long>(integer(0, 1'000'000'000)),
                static_cast<long long>(integer(0, 1'000'000'000)));
    return;
  }
  test::TempDir dir;
  test::ScopedEnv child("TARVELO_RNG_CHILD", "1");
  auto run_child = [&](const std::string& name) {
    const std::string out = files::path_to_utf8(dir.path() / name);
    // The filter makes the child run this one test. A failed child gives an empty string, which
    // the assertions below report.
    if (test::run_command(platform::executable_path(), {"--gtest_filter=Rng.EachProcessGetsAFreshSeed"}, out) != 0)
      return std::string();
    // The child's output also holds the test framework's own lines, so only the one starting with
    // DRAWS is taken.
    std::string draws;
    for (const std::string& line : text::split(files::read_file(files::path_from_utf8(out)), '\n'))
      if (line.rfind("DRAWS ", 0) == 0) draws = line;
    return draws;
  };
  std::string a = run_child("a.txt"), b = run_child("b.txt");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Three draws out of a billion values each agree by chance about once in 10^27 runs, so equal
  // lines mean equal seeds.
  EXPECT_NE(a, b);
}

TEST(Scripted, ScriptedValuesThenDefaultsAndALogOfEveryDraw) {
  auto s = std::make_shared<Scripted>();
  // The values form one queue across all kinds of draw, so the calls below must follow in the same
  // order.
  s->uniform_next(0.25).integer_next(4).unit_next(0.75).gauss_next(-1.5).choice_next(2);
  ScopedRandom scope(s);
  EXPECT_EQ(uniform(0, 1), 0.25);
  EXPECT_EQ(integer(1, 6), 4);
  EXPECT_EQ(unit(), 0.75);
  EXPECT_EQ(gauss(0, 1), -1.5);
  EXPECT_EQ(choice(3), 2u);
  EXPECT_EQ(s->pending(), 0u);
  // Script used up: deterministic defaults.
  EXPECT_EQ(uniform(2, 4), 3.0);
  // Without a script an integer is its lower bound, uniform and unit give the middle of their
  // range, gauss its mean and choice index 0.
  EXPECT_EQ(integer(5, 9), 5);
  EXPECT_EQ(unit(), 0.5);
  EXPECT_EQ(gauss(7, 2), 7.0);
  EXPECT_EQ(choice(4), 0u);
  // Scripted and default draws are logged alike, in call order, with whole numbers written without
  // decimals.
  EXPECT_EQ(s->log(), (std::vector<std::string>{
                          "uniform(0, 1)=0.25", "integer(1, 6)=4", "unit()=0.75", "gauss(0, 1)=-1.5",
                          "choice(3)=2", "uniform(2, 4)=3", "integer(5, 9)=5", "unit()=0.5",
                          "gauss(7, 2)=7", "choice(4)=0"}));
}

TEST(Scripted, StrictScriptsAndMismatchesThrowLogicError) {
  auto strict = std::make_shared<Scripted>(true);
  strict->integer_next(3);
  ScopedRandom scope(strict);
  // The message is examined too, so the exception is caught by hand: it must name both the draw
  // made and the kind the script had next.
  try {
    unit();
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("unit"), std::string::npos) << msg;
    EXPECT_NE(msg.find("integer"), std::string::npos) << msg;
  }
  EXPECT_EQ(strict->pending(), 1u);  // the mismatched value is still there
  // The failed unit() did not consume the 3, so the matching draw still gets it.
  EXPECT_EQ(integer(1, 5), 3);
  EXPECT_THROW(uniform(0, 1), std::logic_error);  // empty and strict
  EXPECT_THROW(choice(2), std::logic_error);
}

TEST(Scripted, ValuesOutsideTheDrawsRangeAreTestFaults) {
  auto s = std::make_shared<Scripted>();
  s->choice_next(3).integer_next(10);
  ScopedRandom scope(s);
  // choice(3) may give 0 to 2, so a scripted 3 is refused and not clamped.
  EXPECT_THROW(choice(3), std::logic_error);
  EXPECT_THROW(integer(1, 6), std::logic_error);
}

TEST(Scripted, NestedScopesRestoreThePreviousSource) {
  auto outer = std::make_shared<Scripted>(true);
  outer->unit_next(0.1).unit_next(0.2);
  {
    ScopedRandom a(outer);
    EXPECT_EQ(unit(), 0.1);
    {
      auto inner = std::make_shared<Scripted>(true);
      inner->unit_next(0.9);
      ScopedRandom b(inner);
      EXPECT_EQ(unit(), 0.9);
    }
    // The inner scope has ended, and the outer script goes on where it stopped, at its second
    // value.
    EXPECT_EQ(unit(), 0.2);
  }
  // Back to the real generator: no more scripted values needed.
  std::set<double> seen;
  // The outer script is strict and used up, so it would throw here if it were still installed, and
  // a constant default would give only one distinct value.
  for (int i = 0; i < 10; ++i) seen.insert(unit());
  EXPECT_GT(seen.size(), 5u);
}

}  // namespace
}  // namespace tarvelo::rng
