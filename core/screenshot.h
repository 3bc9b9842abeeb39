// Captures of the screen, in pixels that coincide with pointer coordinates.
#pragma once

#include "platform/platform.h"

namespace tarvelo::screenshot {

using Image = platform::Image;

// The whole screen. A failed capture raises platform::Error.
Image fullscreen();
// The rectangle whose top-left corner is the screen point (x, y), w by h pixels.
Image region(int x, int y, int w, int h);

}  // namespace tarvelo::screenshot
