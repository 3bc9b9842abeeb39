// Environment variables set (or removed) for a test, through the platform,
// and put back as they were when the object ends, in reverse order.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvelo::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable at once: ScopedEnv home{"HOME", dir};
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Sets `name` (nothing removes it); the first value it had is restored.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tarvelo::test
