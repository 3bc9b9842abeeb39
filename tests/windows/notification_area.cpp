/*
 * Picks out Wine's tray icons by window class and learns each one's tooltip by hovering the real
 * pointer over it and polling for a visible tooltip window. The icon list is taken afresh for
 * every search pass, while the pointer and the tooltip on screen are shared by the whole desktop,
 * so anything else that moves the pointer meanwhile disturbs the result.
 */
#include "tests/windows/notification_area.h"

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace tarvelo::test {

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Tests once more after the deadline, so even a wait of zero seconds checks the condition.
bool eventually(const std::function<bool()>& done, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    sleep_ms(10);
  }
  return done();
}

}  // namespace

std::vector<HWND> tray_icon_windows() {
  std::vector<HWND> out;
  EnumWindows(
      [](HWND top, LPARAM lp) -> BOOL {
        auto* out = reinterpret_cast<std::vector<HWND>*>(lp);
        wchar_t cls[64] = {0};
        GetClassNameW(top, cls, 64);
        if (std::wstring_view(cls) == L"__winex11_tray_icon" && IsWindowVisible(top)) out->push_back(top);
        // Icons inside the standalone tray are its child windows, which EnumWindows does not list,
        // so they need a search of their own.
        if (std::wstring_view(cls) == L"__winex11_standalone_tray")
          EnumChildWindows(
              top,
              [](HWND child, LPARAM lp2) -> BOOL {
                wchar_t c[64] = {0};
                GetClassNameW(child, c, 64);
                if (std::wstring_view(c) == L"__winex11_tray_icon" && IsWindowVisible(child))
                  reinterpret_cast<std::vector<HWND>*>(lp2)->push_back(child);
                return TRUE;
              },
              lp);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

POINT centre_of(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

std::optional<std::wstring> shown_tooltip() {
  std::optional<std::wstring> out;
  EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        wchar_t cls[64] = {0};
        GetClassNameW(w, cls, 64);
        if (std::wstring_view(cls) != L"tooltips_class32" || !IsWindowVisible(w)) return TRUE;
        wchar_t text[256] = {0};
        DWORD_PTR got = 0;
        // The timeout keeps a hung window from blocking the test. The size of 256 includes the
        // terminator, so longer text is cut to 255 characters.
        if (SendMessageTimeoutW(w, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 1000, &got) &&
            text[0] != 0) {
          *reinterpret_cast<std::optional<std::wstring>*>(lp) = std::wstring(text);
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The deadline is checked only between passes: with three icons that don't match, one pass takes
// about 3 × 2.55 s, even if `seconds` is 1.
std::optional<HWND> icon_with_tooltip(const std::wstring& tip, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    for (HWND icon : tray_icon_windows()) {
      // Leaves the previous icon first, so that the move back counts as a fresh hover.
      SetCursorPos(600, 500);
      sleep_ms(50);
      const POINT c = centre_of(icon);
      SetCursorPos(c.x, c.y);
      if (eventually([&] { return shown_tooltip() == tip; }, 2.5)) return icon;
    }
    sleep_ms(100);
  }
  return std::nullopt;
}

std::vector<std::wstring> icon_tooltips() {
  std::vector<std::wstring> out;
  for (HWND icon : tray_icon_windows()) {
    SetCursorPos(600, 500);
    sleep_ms(50);
    const POINT c = centre_of(icon);
    SetCursorPos(c.x, c.y);
    std::optional<std::wstring> tip;
    if (eventually([&] { return (tip = shown_tooltip()).has_value(); }, 2.5)) out.push_back(*tip);
  }
  return out;
}

}  // namespace tarvelo::test
