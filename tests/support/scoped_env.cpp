#include "tests/support/scoped_env.h"

#include "platform/platform.h"

namespace tarvelo::test {

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    try {
      platform::set_env(it->first, it->second);
    } catch (const platform::Error&) {
      // A name that could not be set was never changed.
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  saved_.emplace_back(name, platform::env(name));
  platform::set_env(name, value);
}

}  // namespace tarvelo::test
