// One recognised text box, as both OCR engines return it.
#pragma once

#include <string>
#include <vector>

namespace tarvelo::ocr {

// Coordinates are image pixels: origin at the top-left pixel, x to the right,
// y downwards. In a full-screen capture they are screen coordinates.
struct OcrItem {
  std::string text;        // as the engine returns it
  int x = 0;               // left edge
  int y = 0;               // top edge
  int w = 0;               // width
  int h = 0;               // height
  double confidence = 0;   // the engine's confidence in the text

  bool operator==(const OcrItem&) const = default;
};

// A recognition result: boxes in the engine's order; empty when nothing was
// found or the engine cannot be used.
using OcrResult = std::vector<OcrItem>;

}  // namespace tarvelo::ocr
