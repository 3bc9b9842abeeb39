// TEMPORARY: the PNG encoder (WIC) is not built yet; it replaces this file.
#include "platform/platform.h"

namespace tarvelo::platform {

std::string encode_png(const Image&) { throw Error("encode_png: not built yet on Windows"); }

}  // namespace tarvelo::platform
