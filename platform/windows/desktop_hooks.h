// Test hooks of the Win32 desktop layer (not part of the contract).
#pragma once

#include <cstdint>
#include <functional>

namespace tarvelo::platform::win {

// Called by find_windows with each window it is about to read, before it
// reads it; tests use it to destroy windows in the middle of a walk.
// Nothing: no hook.
void set_window_walk_hook(std::function<void(std::uint64_t)> hook);

}  // namespace tarvelo::platform::win
