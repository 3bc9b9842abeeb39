#include "platform/windows/desktop.h"

#include <cstdio>
#include <mutex>

#include "lib/utf8.h"

namespace tarvelo::platform::win {

std::wstring wide(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    i += d.length;
    const char32_t cp = d.code_point;
    if (cp >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
  }
  return out;
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char32_t u = static_cast<char16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      const char32_t lo = static_cast<char16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    utf8::append(out, u);  // a lone surrogate appends U+FFFD
  }
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  std::string out = narrow(text);
  if (!out.empty()) out += " ";
  char number[16];
  if (code & 0x80000000u) std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
  else std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(code));
  return out + "(" + number + ")";
}

Error error(const std::string& what, DWORD code) { return Error(what + ": " + error_text(code)); }

Error last_error(const std::string& what) { return error(what, GetLastError()); }

VirtualScreen virtual_screen() {
  ensure_dpi_awareness();
  VirtualScreen v{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                  GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  if (v.width <= 0 || v.height <= 0) {
    v = VirtualScreen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  return v;
}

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
