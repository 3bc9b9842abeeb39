// The notification area as a person sees it, for tests under Wine: the icons
// that Wine shows (its own tray window when the X server has no tray, else
// windows docked into the X tray) and the tooltip that appears when the
// pointer rests on one. Moves the real pointer.
#pragma once

#include "platform/windows/desktop.h"  // windows.h

#include <optional>
#include <string>
#include <vector>

namespace tarvelo::test {

// The icons' windows, in the order Wine lists them.
std::vector<HWND> tray_icon_windows();
// The middle of a window, in screen coordinates.
POINT centre_of(HWND w);
// The text of the tooltip shown now, if any.
std::optional<std::wstring> shown_tooltip();
// The icon whose tooltip is `tip`, looked for up to `seconds`.
std::optional<HWND> icon_with_tooltip(const std::wstring& tip, double seconds);
// The tooltip of every icon shown now (an icon that shows none is left out).
std::vector<std::wstring> icon_tooltips();

}  // namespace tarvelo::test
