/*
 * Serves random draws through one process-wide source that can be swapped for a limited time. The
 * free functions fetch the current source and forward to it; by default that is a seeded
 * generator. ScopedRandom installs another source and puts the previous one back at its end.
 * Scripted is a source that replays queued values in order and logs each draw, so that code using
 * randomness can be run with known results.
 */
#include "lib/rng.h"

#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>

namespace tarvelo::rng {
namespace {

// The process-wide generator, seeded from the operating system.
class SystemSource : public Source {
 public:
  SystemSource() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    gen_.seed(seq);
  }

  // Takes no lock here, because unit() locks mu_ and the mutex is not recursive.
  double uniform(double a, double b) override { return a + (b - a) * unit(); }

  std::int64_t integer(std::int64_t a, std::int64_t b) override {
    if (a > b) throw std::invalid_argument("empty range for integer()");
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<std::int64_t>(a, b)(gen_);
  }

  double unit() override {
    std::lock_guard lock(mu_);
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly; the largest result is 1
    // - 2^-53, so 1.0 is never returned.
    return static_cast<double>(gen_() >> 11) * 0x1.0p-53;  // 53 random bits, [0, 1)
  }

  double gauss(double mu, double sigma) override {
    std::lock_guard lock(mu_);
    // The distribution may keep state between calls, so the lock protects normal_ as well as gen_.
    return mu + sigma * normal_(gen_);
  }

  std::size_t choice(std::size_t n) override {
    // Must come first: n - 1 would wrap round to the largest size_t for n = 0.
    if (n == 0) throw std::invalid_argument("cannot choose from an empty sequence");
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

struct Current {
  std::mutex mu;
  std::shared_ptr<Source> source = std::make_shared<SystemSource>();
};

Current& current() {
  static Current c;
  return c;
}

// Returns a shared pointer, so the source stays alive through a draw even if a ScopedRandom swaps
// it meanwhile. The lock covers only the copy, not the draw.
std::shared_ptr<Source> source() {
  std::lock_guard lock(current().mu);
  return current().source;
}

std::string num(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

const char* kind_name(Scripted::Kind k) {
  switch (k) {
    case Scripted::Kind::uniform: return "uniform";
    case Scripted::Kind::integer: return "integer";
    case Scripted::Kind::unit: return "unit";
    case Scripted::Kind::gauss: return "gauss";
    case Scripted::Kind::choice: return "choice";
  }
  return "?";
}

}  // namespace

double uniform(double a, double b) { return source()->uniform(a, b); }
std::int64_t integer(std::int64_t a, std::int64_t b) { return source()->integer(a, b); }
double unit() { return source()->unit(); }
double gauss(double mu, double sigma) { return source()->gauss(mu, sigma); }
std::size_t choice(std::size_t n) { return source()->choice(n); }

// Nested scopes must end in reverse order, since each destructor puts back the source that it
// found here.
ScopedRandom::ScopedRandom(std::shared_ptr<Source> s) {
  if (!s) throw std::invalid_argument("ScopedRandom needs a source");
  std::lock_guard lock(current().mu);
  prev_ = current().source;
  current().source = std::move(s);
}

ScopedRandom::~ScopedRandom() {
  std::lock_guard lock(current().mu);
  current().source = std::move(prev_);
}

Scripted::Scripted(bool strict) : strict_(strict) {}

Scripted& Scripted::push(Kind k, double value) {
  std::lock_guard lock(mu_);
  script_.emplace_back(k, value);
  return *this;
}

// Supplies the next scripted value. The kind must match the front entry; a mismatch throws before
// the entry is removed or anything is logged. With an empty script a strict source throws and any
// other uses `fallback`.
double Scripted::take(Kind k, double fallback, const std::string& what) {
  std::lock_guard lock(mu_);
  double v;
  if (script_.empty()) {
    if (strict_) throw std::logic_error("random script is empty at " + what);
    v = fallback;
  } else {
    auto [sk, sv] = script_.front();
    if (sk != k)
      throw std::logic_error(std::string("random script mismatch at ") + what + ": expected " +
                             kind_name(k) + ", scripted " + kind_name(sk) + "(" + num(sv) + ")");
    script_.pop_front();
    v = sv;
  }
  log_.push_back(what + "=" + num(v));
  return v;
}

double Scripted::uniform(double a, double b) {
  // The fallback is the middle of the range: uniform(2, 6) gives 4.
  return take(Kind::uniform, a + (b - a) / 2, "uniform(" + num(a) + ", " + num(b) + ")");
}

std::int64_t Scripted::integer(std::int64_t a, std::int64_t b) {
  std::string what = "integer(" + std::to_string(a) + ", " + std::to_string(b) + ")";
  if (a > b) throw std::invalid_argument("empty range for " + what);
  // The script holds doubles, so the value is rounded to the nearest integer: 2.6 counts as 3. The
  // range check comes after take(), so a value out of range is already used up and logged when
  // this throws.
  auto v = static_cast<std::int64_t>(std::llround(take(Kind::integer, static_cast<double>(a), what)));
  if (v < a || v > b) throw std::logic_error("scripted value " + std::to_string(v) + " outside " + what);
  return v;
}

double Scripted::unit() { return take(Kind::unit, 0.5, "unit()"); }

double Scripted::gauss(double mu, double sigma) {
  return take(Kind::gauss, mu, "gauss(" + num(mu) + ", " + num(sigma) + ")");
}

std::size_t Scripted::choice(std::size_t n) {
  std::string what = "choice(" + std::to_string(n) + ")";
  if (n == 0) throw std::invalid_argument("cannot choose from an empty sequence");
  double d = take(Kind::choice, 0, what);
  // Checked while still a double, because converting a negative value to size_t would be
  // undefined.
  if (d < 0 || d >= static_cast<double>(n))
    throw std::logic_error("scripted value " + num(d) + " outside " + what);
  return static_cast<std::size_t>(d);
}

std::vector<std::string> Scripted::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Lets a caller see whether scripted values were left unused.
std::size_t Scripted::pending() const {
  std::lock_guard lock(mu_);
  return script_.size();
}

}  // namespace tarvelo::rng
