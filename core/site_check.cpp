/*
 * Turns a finished check into what people see: the names of missing anchors, a JSON form with the
 * picture inlined as a data URL, and the screenshot with frames drawn on it. Nothing here reads
 * the screen or changes a report.
 */
#include "core/site_check.h"

#include <algorithm>

#include "lib/b64.h"

namespace tarvelo::site_check {

std::string Report::missing() const {
  std::string out;
  for (const auto& a : anchors)
    if (!a.found) out += (out.empty() ? "" : "、") + a.name;
  return out;
}

json Report::to_json() const {
  json list = json::array();
  for (const auto& a : anchors)
    list.push_back(json::object({{"name", a.name}, {"found", a.found}, {"text", a.text}, {"hint", a.hint}}));
  return json::object({{"ok", ok},
                       {"anchors", list},
                       {"stopped", stopped},
                       {"picture", png.empty() ? std::string() : "data:image/png;base64," + b64::encode(png)},
                       {"at", at}});
}

platform::Image draw_boxes(platform::Image img, const std::vector<ocr::OcrItem>& boxes) {
  constexpr int THICK = 3;
  const std::uint8_t colour[3] = {230, 30, 30};
  auto put = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    std::copy_n(colour, 3, img.rgb.begin() + (static_cast<std::ptrdiff_t>(y) * img.width + x) * 3);
  };
  // put checks only width and height, so a buffer of another size would be written out of bounds;
  // such an image is returned unmarked.
  if (img.rgb.size() != static_cast<std::size_t>(img.width) * img.height * 3) return img;
  for (const auto& b : boxes) {
    // The frame lies outside the box: for x 10 and width 20 it paints columns 7 to 9 and 31 to 33.
    const int x0 = b.x - THICK, y0 = b.y - THICK, x1 = b.x + b.w + THICK, y1 = b.y + b.h + THICK;
    for (int t = 0; t < THICK; ++t) {
      for (int x = x0; x <= x1; ++x) put(x, y0 + t), put(x, y1 - t);
      for (int y = y0; y <= y1; ++y) put(x0 + t, y), put(x1 - t, y);
    }
  }
  return img;
}

}  // namespace tarvelo::site_check
