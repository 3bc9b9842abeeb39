// A random source that draws at the low end of every range: pacing without
// extra pauses, the same in every run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lib/rng.h"

namespace tarvelo::test {

class LowRandom : public rng::Source {
 public:
  double uniform(double a, double b) override { return std::min(a, b); }
  std::int64_t integer(std::int64_t a, std::int64_t b) override { return a <= 0 && b >= 0 ? 0 : a; }
  double unit() override { return 0.99; }
  double gauss(double mu, double) override { return mu; }
  std::size_t choice(std::size_t) override { return 0; }
};

}  // namespace tarvelo::test
