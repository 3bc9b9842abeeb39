// Prints the tooltip of every icon in the notification area, one a line
// (UTF-8), for tests that check from outside that a program shows its icon.
// Looks again until an icon answers or SECONDS (default 20) pass; exits 1
// when none did. Moves the pointer.
//
//   tray_tooltips [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/windows/text.h"
#include "tests/windows/notification_area.h"

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    const auto tips = tarvelo::test::icon_tooltips();
    if (!tips.empty()) {
      for (const auto& t : tips) std::printf("%s\n", tarvelo::platform::win::narrow(t).c_str());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  std::fprintf(stderr, "no icon with a tooltip in the notification area after %g s\n", seconds);
  return 1;
}
