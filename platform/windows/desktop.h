// Shared plumbing of the Win32 desktop units (input, screen, clipboard,
// windows, tray, PNG): the virtual screen and per-monitor DPI awareness.
//
// Coordinates of the contract are pixels of the virtual screen (the box
// around every monitor), counted from its top-left corner: with one monitor
// they are the system's own screen coordinates; with a monitor left of or
// above the main one the system's coordinates there are negative, and
// to_system / from_system move between the two.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tarvelo::platform::win {

// Text and error codes. (Until the system half's one helper is there.)
// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD.
std::wstring wide(std::string_view utf8);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's own wording of an error code (GetLastError, HRESULT),
// followed by its number.
std::string error_text(DWORD code);
// Error("<what>: <the system's wording>").
Error error(const std::string& what, DWORD code);
// Error("<what>: ...") with GetLastError().
Error last_error(const std::string& what);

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
