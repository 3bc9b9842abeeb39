#include "core/screenshot.h"

namespace tarvelo::screenshot {

Image fullscreen() { return platform::capture_screen(); }

Image region(int x, int y, int w, int h) { return platform::capture_region(x, y, w, h); }

}  // namespace tarvelo::screenshot
