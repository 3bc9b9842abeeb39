// PNG files of RGB images, with libpng.
#include <png.h>

#include "platform/platform.h"

namespace tarvelo::platform {

std::string encode_png(const Image& img) {
  // libpng gets only a pointer and a row stride, so it cannot notice a short buffer; the length
  // must match exactly, as 2x2 needs 12 bytes. The cast makes the product size_t, not int.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3)
    throw Error("invalid image data (" + std::to_string(img.width) + "x" + std::to_string(img.height) + ")");
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgb.data(), img.width * 3, nullptr)) {
    std::string message = pi.message;
    png_image_free(&pi);
    throw Error("cannot encode a PNG image: " + message);
  }
  std::string out(size, '\0');
  // size goes in as the capacity of out and comes back as the bytes written, which the resize
  // below relies on.
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgb.data(), img.width * 3, nullptr)) {
    std::string message = pi.message;
    png_image_free(&pi);
    throw Error("cannot encode a PNG image: " + message);
  }
  png_image_free(&pi);
  out.resize(size);
  return out;
}

}  // namespace tarvelo::platform
