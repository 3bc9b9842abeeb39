// Screen capture on Win32: BitBlt of the screen's device context into a
// 32-bit DIB section, converted to 8-bit RGB. The capture covers the virtual
// screen (every monitor), in the coordinates of the pointer: image pixel
// (x, y) is pointer position (x, y).
//
// The display scale: GetScaleFactorForDevice of shcore.dll, looked up when
// first asked (the library exists from Windows 8 on), 1.0 without it.
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/common/desktop_rules.h"
#include "platform/platform.h"
#include "platform/windows/desktop.h"

namespace tarvelo::platform {

namespace {

// Releases what a capture took, in the reverse order.
struct CaptureObjects {
  HDC screen = nullptr;
  HDC memory = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  ~CaptureObjects() {
    if (memory != nullptr && previous != nullptr) SelectObject(memory, previous);
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    if (screen != nullptr) ReleaseDC(nullptr, screen);
  }
};

Image capture(int left, int top, int width, int height, bool whole) {
  win::ensure_dpi_awareness();
  const win::VirtualScreen v = win::virtual_screen();
  if (whole) {
    left = 0;
    top = 0;
    width = v.width;
    height = v.height;
  }
  rules::check_capture_region(left, top, width, height, Point{v.width, v.height});

  CaptureObjects o;
  o.screen = GetDC(nullptr);
  if (o.screen == nullptr) throw win::last_error("cannot capture the screen");
  o.memory = CreateCompatibleDC(o.screen);
  if (o.memory == nullptr) throw win::last_error("cannot capture the screen");
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  o.bitmap = CreateDIBSection(o.screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (o.bitmap == nullptr || bits == nullptr)
    throw Error("cannot capture the screen: no memory for " + std::to_string(width) + "x" +
                std::to_string(height) + " pixels");
  o.previous = SelectObject(o.memory, o.bitmap);
  // CAPTUREBLT: layered windows (translucent, or drawn by the compositor)
  // are in the picture too, as the user sees them.
  if (!BitBlt(o.memory, 0, 0, width, height, o.screen, v.left + left, v.top + top, SRCCOPY | CAPTUREBLT))
    throw win::last_error("cannot capture the screen");
  GdiFlush();

  Image out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  const auto* src = static_cast<const std::uint8_t*>(bits);
  std::uint8_t* dst = out.rgb.data();
  const std::size_t n = static_cast<std::size_t>(width) * height;
  for (std::size_t i = 0; i < n; ++i, src += 4, dst += 3) {  // B, G, R, X
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
  }
  return out;
}

using GetScaleFactorForDeviceFn = int(WINAPI*)(int device_type);

GetScaleFactorForDeviceFn scale_function() {
  static GetScaleFactorForDeviceFn fn = [] {
    // From the system folder only, never from the program's or the current
    // folder.
    HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (shcore == nullptr) return GetScaleFactorForDeviceFn{nullptr};
    return reinterpret_cast<GetScaleFactorForDeviceFn>(
        reinterpret_cast<void*>(GetProcAddress(shcore, "GetScaleFactorForDevice")));
  }();
  return fn;
}

}  // namespace

Image capture_screen() { return capture(0, 0, 0, 0, true); }

Image capture_region(int left, int top, int width, int height) {
  return capture(left, top, width, height, false);
}

// The primary display's scale in per cent (100, 125, 150, ...) over 100,
// asked anew at every call; 1.0 when shcore is missing or the answer is not
// a scale (0 for "invalid").
double display_scale() {
  win::ensure_dpi_awareness();
  GetScaleFactorForDeviceFn fn = scale_function();
  if (fn == nullptr) return 1.0;
  const int percent = fn(0 /* DEVICE_PRIMARY */);
  if (percent <= 0 || percent > 1000) return 1.0;
  return percent / 100.0;
}

}  // namespace tarvelo::platform
