// The second OCR engine: PP-OCR text detection, text-angle classification and
// recognition models run in process through ONNX Runtime, on one pool of
// threads no larger than the cores the process may use.
//
// The runtime library and the models live in a models folder that
// scripts/fetch-models fills: TARVELO_MODELS_DIR when set, else
// APP_DIR/models. Without them the engine is "not installed": recognition
// gives the empty list and the folder is looked at again at the next call.
// The engine stays loaded between recognitions, and is let go after a minute
// without one, so that the memory it takes goes back to the system.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/ocr_item.h"
#include "platform/platform.h"

namespace tarvelo::ocr_paddle {

using ocr::OcrItem;
using ocr::OcrResult;

// Raised while loading when the engine (runtime or models) is not on this
// machine. Every other loading failure is some other exception.
class NotInstalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings an engine is created with.
struct Settings {
  bool use_angle_cls = true;  // turn upside-down lines before recognition
  std::string lang = "ch";    // recognition language
  bool show_log = false;      // the runtime's own logging
  int threads = 0;            // 0: the usable cores, at most 4; never more than those
};

// The threads an engine runs on for `requested` (0: the default): never more
// than the cores this process may use, at least 1.
int usable_threads(int requested);

// One recognised line as the engine gives it.
struct Line {
  std::vector<std::pair<double, double>> box;  // corner points (x, y), image pixels
  std::string text;
  double confidence = 0;
};
// One entry per image; an entry is absent or empty when nothing was found.
using EngineResult = std::vector<std::optional<std::vector<Line>>>;

// Milliseconds spent in each stage of the last recognition of one call.
struct StageTimes {
  double det_ms = 0;
  double cls_ms = 0;
  double rec_ms = 0;
  int boxes = 0;       // boxes the detector found
  int recognised = 0;  // boxes read before the recognition ended
};

// The caller's question to a recognition: true for a line whose text answers
// it. The recognition then ends with that line.
using StopFn = std::function<bool(const std::string& text)>;

class Engine {
 public:
  virtual ~Engine() = default;
  // `rgb` is height x width x 3 values of 8 bits in RGB order. Thread-safe.
  virtual EngineResult ocr(const platform::Image& rgb, bool cls, StageTimes* times = nullptr) = 0;
  // The lines of ocr() up to and including the first one, in the engine's
  // order, whose text satisfies `stop` (all of them when none does, or when
  // `stop` is empty). The default reads everything and cuts; an engine that
  // reads line by line stops early instead.
  virtual EngineResult ocr_until(const platform::Image& rgb, bool cls, const StopFn& stop,
                                 StageTimes* times = nullptr);
};

// The folder the engine's files are looked for in.
std::filesystem::path models_dir();
// Creates the real engine from the models folder. Raises NotInstalled when a
// file is missing there, and other errors for every other failure.
std::shared_ptr<Engine> create_engine(const Settings& settings);

// The engine of the process is let go after this long without a
// recognition, and loaded again by the next one.
inline constexpr double IDLE_RELEASE_SECONDS = 60;

// Told with true just before the engine is loaded, and with false once it is.
using LoadFn = std::function<void(bool loading)>;

// Recognition through the engine: the empty list when it is not installed;
// its other failures reach the caller.
OcrResult ocr_image(const platform::Image& img);
// The same boxes, up to and including the first one whose text satisfies
// `stop` (see Engine::ocr_until): what a caller looking for the first such
// box needs, often in a fraction of the time.
OcrResult ocr_image(const platform::Image& img, const StopFn& stop, const LoadFn& on_load = nullptr);
// True when an engine exists or can be created now (creating it).
bool available();
// True while the engine of the process is in memory.
bool loaded();
// The engine of the process, created on first need and again after it was
// let go; nothing when it is not installed.
std::shared_ptr<Engine> _get_ocr(const LoadFn& on_load = nullptr);
// The lines of the engine's first entry as boxes (min/max of the corners).
OcrResult _to_items(const EngineResult& result);

// For tests: replaces how the engine is created (nullptr: the real way) and
// forgets the engine of the process.
using Loader = std::function<std::shared_ptr<Engine>(const Settings&)>;
void _set_loader_for_tests(Loader loader);
// For tests and the benchmark: how long the engine is kept without a
// recognition (a negative value: IDLE_RELEASE_SECONDS again).
void _set_idle_release_for_tests(double seconds);

}  // namespace tarvelo::ocr_paddle
