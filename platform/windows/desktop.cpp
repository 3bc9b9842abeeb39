/*
 * Converts between contract pixels and system coordinates by shifting them by the virtual screen's
 * corner. The metrics are read afresh at each conversion, so a changed monitor layout counts from
 * the next call. DPI awareness is settled first, as metrics read before it may be scaled.
 */
#include "platform/windows/desktop.h"

#include <mutex>

namespace tarvelo::platform::win {

VirtualScreen virtual_screen() {
  ensure_dpi_awareness();
  VirtualScreen v{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                  GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  // GetSystemMetrics gives 0 on failure; the main monitor, whose corner is 0,0, then stands in.
  if (v.width <= 0 || v.height <= 0) {
    v = VirtualScreen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  return v;
}

// With v.left at -1920, contract x 100 becomes system x -1820.
POINT to_system(int x, int y) {
  const VirtualScreen v = virtual_screen();
  return POINT{static_cast<LONG>(x) + v.left, static_cast<LONG>(y) + v.top};
}

Point from_system(LONG x, LONG y) {
  const VirtualScreen v = virtual_screen();
  return Point{static_cast<int>(x - v.left), static_cast<int>(y - v.top)};
}

void ensure_dpi_awareness() {
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    // Looked up at run time: older Windows versions lack this export, and a direct import would
    // stop the program from loading.
    auto set_context =
        user32 ? reinterpret_cast<SetContext>(
                     reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
               : nullptr;
    if (set_context) {
      // Per monitor (version 2), else per monitor; a process that is aware
      // already (the manifest) refuses both, which is fine.
      if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;
      if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3)))) return;
      if (GetLastError() == ERROR_ACCESS_DENIED) return;
    }
    SetProcessDPIAware();
  });
}

}  // namespace tarvelo::platform::win
