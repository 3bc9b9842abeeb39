// X11 facilities beyond the platform contract that need no X11 header to use:
// a watcher for new CLIPBOARD owners and the X error counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarvelo::platform::x11 {

// Watches for a change of the CLIPBOARD owner (XFixes). Create it before the
// action that should make a new owner (Ctrl+C), then wait():
//   x11::ClipboardOwnerWatch watch;
//   platform::key_combo({"ctrl", "c"});
//   bool changed = watch.wait(1.0);
// This beats a blind sleep: the new owner shows 10-30 ms after the keys.
// Raises platform::Error when there is no display or no XFixes.
class ClipboardOwnerWatch {
 public:
  ClipboardOwnerWatch();
  ~ClipboardOwnerWatch();
  ClipboardOwnerWatch(const ClipboardOwnerWatch&) = delete;
  ClipboardOwnerWatch& operator=(const ClipboardOwnerWatch&) = delete;

  // True as soon as a new owner was set (or the clipboard was emptied, or its
  // owner went away) since the watch was created or since the last wait()
  // that returned true; false after `timeout_seconds` without one.
  bool wait(double timeout_seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// X errors recorded by an error trap so far (each one survived).
unsigned long trapped_errors();
// X errors that reached no trap (written to stderr, also survived).
unsigned long untrapped_errors();

// For tests: called with each window's id just before find_windows reads its
// title, so a test can make a window vanish at that very moment. Empty: none.
void set_window_walk_hook(std::function<void(std::uint64_t)> hook);

}  // namespace tarvelo::platform::x11
