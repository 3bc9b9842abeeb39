// Screen capture on X11: XGetImage of the root window, converted to 8-bit RGB.
// Root-window pixel (x, y) is the pointer position (x, y), so the image's
// pixels are screen coordinates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>

#include "platform/common/desktop_rules.h"
#include "platform/linux/x11_common.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

// Position of the lowest set bit and the width of the mask, for turning a
// pixel value into an 8-bit channel.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    while (!(mask & 1UL)) {
      mask >>= 1;
      ++shift;
    }
    while (mask & 1UL) {
      mask >>= 1;
      ++bits;
    }
  }
  std::uint8_t value(unsigned long pixel) const {
    if (bits == 0) return 0;
    unsigned long v = (pixel >> shift) & ((1UL << bits) - 1);
    if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
    return static_cast<std::uint8_t>((v * 255 + ((1UL << bits) - 1) / 2) / ((1UL << bits) - 1));
  }
};

void convert(XImage* xi, Image& out) {
  out.width = xi->width;
  out.height = xi->height;
  out.rgb.resize(static_cast<std::size_t>(xi->width) * xi->height * 3);
  std::uint8_t* dst = out.rgb.data();
  const bool fast = xi->bits_per_pixel == 32 && xi->red_mask == 0xff0000 && xi->green_mask == 0xff00 &&
                    xi->blue_mask == 0xff && xi->byte_order == LSBFirst;
  if (fast) {
    // The usual TrueColor layout: bytes B, G, R, X.
    for (int y = 0; y < xi->height; ++y) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(xi->data) + static_cast<std::size_t>(y) * xi->bytes_per_line;
      for (int x = 0; x < xi->width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    return;
  }
  Channel r(xi->red_mask), g(xi->green_mask), b(xi->blue_mask);
  for (int y = 0; y < xi->height; ++y)
    for (int x = 0; x < xi->width; ++x, dst += 3) {
      unsigned long p = XGetPixel(xi, x, y);
      dst[0] = r.value(p);
      dst[1] = g.value(p);
      dst[2] = b.value(p);
    }
}

Image capture(int left, int top, int width, int height, bool whole) {
  x11::SharedDisplay d;
  Display* dpy = d.get();
  x11::check_connection(dpy);
  Window root = d.root();
  const int sw = DisplayWidth(dpy, d.screen());
  const int sh = DisplayHeight(dpy, d.screen());
  if (whole) {
    left = 0;
    top = 0;
    width = sw;
    height = sh;
  }
  rules::check_capture_region(left, top, width, height, Point{sw, sh});
  x11::ErrorTrap trap(dpy);
  XImage* xi = XGetImage(dpy, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                         AllPlanes, ZPixmap);
  if (!xi || trap.sync_failed()) {
    if (xi) XDestroyImage(xi);
    std::string why = trap.message().empty() ? std::string("XGetImage failed") : trap.message();
    throw Error("cannot capture the screen: " + why);
  }
  Image out;
  try {
    convert(xi, out);
  } catch (...) {
    XDestroyImage(xi);
    throw;
  }
  XDestroyImage(xi);
  return out;
}

}  // namespace

Image capture_screen() { return capture(0, 0, 0, 0, true); }

Image capture_region(int left, int top, int width, int height) {
  return capture(left, top, width, height, false);
}

}  // namespace tarvelo::platform
