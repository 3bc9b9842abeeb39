// The set-up of the tests of human-like input on the in-memory desktop: a
// fresh fake desktop, a scripted random source and a manual clock, so that
// every draw, event and sleep is exact and nothing sleeps for real.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/clock.h"
#include "lib/rng.h"
#include "platform/fake/fake_platform.h"

namespace tarvelo::test {

class ScriptedInputTest : public ::testing::Test {
 protected:
  explicit ScriptedInputTest(double clock_start = 1'700'000'000.0) : clock_(clock_start) {}
  void SetUp() override { platform::fake::reset(); }

  // The draws made so far, without their values: "uniform(0.15, 0.35)".
  std::vector<std::string> draw_kinds() const {
    std::vector<std::string> out;
    for (const auto& l : rng_->log()) out.push_back(l.substr(0, l.find('=')));
    return out;
  }
  // How many of the recorded events are of `kind`.
  int count(platform::fake::EventKind kind) const {
    int n = 0;
    for (const auto& e : platform::fake::events()) n += e.kind == kind;
    return n;
  }

  std::shared_ptr<rng::Scripted> rng_ = std::make_shared<rng::Scripted>();
  // reset() it to draw from the real generator for the rest of a test.
  std::unique_ptr<rng::ScopedRandom> scoped_rng_ = std::make_unique<rng::ScopedRandom>(rng_);
  clock::ManualClock clock_;
  clock::ScopedClock scoped_clock_ = clock_.install();
};

}  // namespace tarvelo::test
