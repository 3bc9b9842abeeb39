// An OCR engine for tests: it answers scripted lines (or the boxes of
// scripted items), records how it was called, and fails on request.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ocr_item.h"
#include "core/ocr_paddle.h"

namespace tarvelo::test {

class StubEngine : public ocr_paddle::Engine {
 public:
  StubEngine() = default;
  explicit StubEngine(ocr_paddle::EngineResult r) : result(std::move(r)) {}

  ocr_paddle::EngineResult ocr(const platform::Image& img, bool cls, ocr_paddle::StageTimes*) override {
    ++calls;
    last_cls = cls;
    size = {img.width, img.height};
    if (hold) hold();
    if (fail) throw std::runtime_error(fail_message);
    if (items.empty()) return result;
    // One line per item, its box as the four corners.
    std::vector<ocr_paddle::Line> lines;
    for (const ocr::OcrItem& it : items)
      lines.push_back({{{double(it.x), double(it.y)},
                        {double(it.x + it.w), double(it.y)},
                        {double(it.x + it.w), double(it.y + it.h)},
                        {double(it.x), double(it.y + it.h)}},
                       it.text,
                       it.confidence});
    return {lines};
  }

  ocr_paddle::EngineResult result;  // the answer while `items` is empty
  std::vector<ocr::OcrItem> items;
  std::atomic<int> calls{0};
  bool last_cls = false;
  std::pair<int, int> size;  // of the last image
  bool fail = false;
  std::string fail_message = "inference failed";
  std::function<void()> hold;  // runs inside each recognition
};

}  // namespace tarvelo::test
