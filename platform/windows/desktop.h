// Shared plumbing of the Win32 desktop units (input, screen, clipboard,
// windows, tray): the virtual screen and per-monitor DPI awareness. Text and
// error codes come from platform/windows/text.h.
//
// Coordinates of the contract are pixels of the virtual screen (the box
// around every monitor), counted from its top-left corner: with one monitor
// they are the system's own screen coordinates; with a monitor left of or
// above the main one the system's coordinates there are negative, and
// to_system / from_system move between the two.
#pragma once

#include "platform/windows/text.h"  // winsock2.h, windows.h

#include "platform/platform.h"

namespace tarvelo::platform::win {

// The box around every monitor, in the system's coordinates.
struct VirtualScreen {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
VirtualScreen virtual_screen();
POINT to_system(int x, int y);          // contract -> system
Point from_system(LONG x, LONG y);      // system -> contract

// Makes the process aware of each monitor's DPI, once, so that pointer
// positions, window rectangles and captures are all in physical pixels. The
// program's manifest normally did so already (then this changes nothing);
// test programs have no manifest. A failure is not fatal: at 100 % scale
// the pixels are the same either way.
void ensure_dpi_awareness();

}  // namespace tarvelo::platform::win
