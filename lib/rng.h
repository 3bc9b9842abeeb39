// The one process-wide random source, seeded from the OS (never fixed).
// Every draw is made under the generator's lock. Tests replace it with a
// scripted source through ScopedRandom.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace tarvelo::rng {

class Source {
 public:
  virtual ~Source() = default;
  virtual double uniform(double a, double b) = 0;             // U(a, b), both ends possible
  virtual std::int64_t integer(std::int64_t a, std::int64_t b) = 0;  // whole number in [a, b]
  virtual double unit() = 0;                                  // [0, 1)
  virtual double gauss(double mu, double sigma) = 0;          // N(mu, sigma)
  virtual std::size_t choice(std::size_t n) = 0;              // index in [0, n)
};

double uniform(double a, double b);
std::int64_t integer(std::int64_t a, std::int64_t b);
double unit();
double gauss(double mu, double sigma);
std::size_t choice(std::size_t n);

// Installs `s` as the process-wide source while it lives.
class ScopedRandom {
 public:
  explicit ScopedRandom(std::shared_ptr<Source> s);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

 private:
  std::shared_ptr<Source> prev_;
};

// A scripted source for tests: each draw takes the next scripted value, which
// must be of the draw's kind (else std::logic_error naming the expected and
// the scripted kind). When the script is empty, draws fall back to a
// deterministic default (uniform: midpoint, integer: a, unit: 0.5, gauss: mu,
// choice: 0) unless `strict` is set, where an empty script throws.
// Every draw is recorded in `log` as "kind(args)=value". A scripted integer
// or choice outside the draw's range is a fault of the test: std::logic_error.
class Scripted : public Source {
 public:
  enum class Kind { uniform, integer, unit, gauss, choice };
  explicit Scripted(bool strict = false);
  Scripted& push(Kind k, double value);
  Scripted& uniform_next(double v) { return push(Kind::uniform, v); }
  Scripted& integer_next(std::int64_t v) { return push(Kind::integer, static_cast<double>(v)); }
  Scripted& unit_next(double v) { return push(Kind::unit, v); }
  Scripted& gauss_next(double v) { return push(Kind::gauss, v); }
  Scripted& choice_next(std::size_t v) { return push(Kind::choice, static_cast<double>(v)); }

  double uniform(double a, double b) override;
  std::int64_t integer(std::int64_t a, std::int64_t b) override;
  double unit() override;
  double gauss(double mu, double sigma) override;
  std::size_t choice(std::size_t n) override;

  std::vector<std::string> log() const;
  std::size_t pending() const;

 private:
  double take(Kind k, double fallback, const std::string& what);
  mutable std::mutex mu_;
  bool strict_;
  std::deque<std::pair<Kind, double>> script_;
  std::vector<std::string> log_;
};

}  // namespace tarvelo::rng
