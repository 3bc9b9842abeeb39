#include "lib/clock.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace tarvelo::clock {
namespace {

double system_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void system_sleep(double seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// A plain mutex: it is held only to copy a function. A reader-writer lock
// let steady readers starve a writer for good where the lock prefers readers
// (MinGW's, under Wine: an override in a test waited for ever).
struct Hooks {
  std::mutex mu;
  std::function<double()> now = system_now;
  std::function<void(double)> sleep = system_sleep;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

double now_epoch() {
  std::function<double()> f;
  {
    std::lock_guard lock(hooks().mu);
    f = hooks().now;
  }
  return f();
}

// An injected sleeper sees every call, zero and negative ones included, so
// tests can check them; the real one blocks only for positive times.
void sleep_for(double seconds) {
  std::function<void(double)> f;
  {
    std::lock_guard lock(hooks().mu);
    f = hooks().sleep;
  }
  f(seconds);
}

ScopedClock::ScopedClock(std::function<double()> now, std::function<void(double)> sleeper) {
  std::lock_guard lock(hooks().mu);
  prev_now_ = hooks().now;
  prev_sleep_ = hooks().sleep;
  if (now) hooks().now = std::move(now);
  if (sleeper) hooks().sleep = std::move(sleeper);
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(hooks().mu);
  hooks().now = std::move(prev_now_);
  hooks().sleep = std::move(prev_sleep_);
}

ManualClock::ManualClock(double start) : t_(start) {}

double ManualClock::now() const {
  std::lock_guard lock(mu_);
  return t_;
}

void ManualClock::set(double t) {
  std::lock_guard lock(mu_);
  t_ = t;
}

void ManualClock::advance(double s) {
  std::lock_guard lock(mu_);
  t_ += s;
}

const std::vector<double>& ManualClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void ManualClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

ScopedClock ManualClock::install() {
  return ScopedClock([this] { return now(); },
                     [this](double s) {
                       std::lock_guard lock(mu_);
                       sleeps_.push_back(s);
                       if (s > 0) t_ += s;  // never backwards
                     });
}

}  // namespace tarvelo::clock
