#include "core/ocr_paddle.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "lib/files.h"

#ifdef TARVELO_HAVE_ORT_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace tarvelo::ocr_paddle {

namespace fs = std::filesystem;

// ------------------------------------------------------------ files

namespace {

constexpr const char* DET_MODEL = "ch_PP-OCRv4_det_infer.onnx";
constexpr const char* CLS_MODEL = "ch_ppocr_mobile_v2.0_cls_infer.onnx";
constexpr const char* REC_MODEL = "ch_PP-OCRv4_rec_infer.onnx";
constexpr const char* KEYS_FILE = "ppocr_keys_v1.txt";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path models_dir() {
  if (auto d = platform::env("TARVELO_MODELS_DIR"); d && !d->empty()) return files::path_from_utf8(*d);
  return app_dir() / "models";
}

// ------------------------------------------------------------ the process's engine

int usable_threads(int requested) {
  const int cores = std::max(1, platform::usable_cores());
  return std::clamp(requested > 0 ? requested : 4, 1, cores);
}

EngineResult Engine::ocr_until(const platform::Image& rgb, bool cls, const StopFn& stop, StageTimes* times) {
  EngineResult r = ocr(rgb, cls, times);
  if (!stop || r.empty() || !r.front()) return r;
  std::vector<Line>& lines = *r.front();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (stop(lines[i].text)) {
      lines.resize(i + 1);
      break;
    }
  return r;
}

namespace {

using Steady = std::chrono::steady_clock;

// `_ocr` and what lets it go again: the engine is kept while recognitions
// use it and for IDLE_RELEASE_SECONDS after the last one ended; a thread of
// its own then drops it and gives the freed memory back. A recognition still
// holding the engine keeps it alive until it ends.
struct Held {
  std::mutex mu;  // held while the engine is looked up or created
  std::condition_variable cv;
  std::shared_ptr<Engine> engine;
  int in_use = 0;
  Steady::time_point last_use;
  double idle_seconds = IDLE_RELEASE_SECONDS;
  bool reaper = false;  // the thread that lets the engine go is running
  Loader loader;        // tests only
};
// Never torn down at exit, when the runtime library may be gone already and
// the reaper may still wait on it.
Held& g = *new Held();

Settings engine_settings() {
  Settings s;
  s.use_angle_cls = true;
  s.lang = "ch";
  s.show_log = false;
  return s;
}

void reaper_loop() {
  std::unique_lock<std::mutex> lk(g.mu);
  while (g.engine) {
    if (g.in_use > 0) {
      g.cv.wait(lk);
      continue;
    }
    auto deadline = g.last_use + std::chrono::duration_cast<Steady::duration>(
                                     std::chrono::duration<double>(g.idle_seconds));
    if (Steady::now() < deadline) {
      g.cv.wait_until(lk, deadline);
      continue;
    }
    std::shared_ptr<Engine> dropped = std::move(g.engine);
    g.engine.reset();
    lk.unlock();
    dropped.reset();  // the sessions, the runtime's threads and their memory
    platform::release_free_memory();
    lk.lock();
  }
  g.reaper = false;
}

// The engine, created when there is none. Call with g.mu held.
std::shared_ptr<Engine> get_locked(const LoadFn& on_load) {
  if (g.engine) return g.engine;
  try {
    if (on_load) on_load(true);
    std::shared_ptr<Engine> e = g.loader ? g.loader(engine_settings()) : create_engine(engine_settings());
    if (!e) throw std::runtime_error("OCR 引擎创建失败");
    g.engine = std::move(e);
    g.last_use = Steady::now();
    if (!g.reaper) {
      try {
        std::thread(reaper_loop).detach();  // it waits for g.mu, held here
        g.reaper = true;
      } catch (const std::system_error&) {
        // No thread to spare: the engine is then kept until the process ends.
      }
    }
    g.cv.notify_all();
    if (on_load) on_load(false);
    return g.engine;
  } catch (const NotInstalled&) {
    return nullptr;  // looked for again at the next call
  }
}

// Marks the engine in use for one recognition.
class InUse {
 public:
  explicit InUse(const LoadFn& on_load) {
    std::lock_guard<std::mutex> lk(g.mu);
    engine_ = get_locked(on_load);
    if (engine_) ++g.in_use;
  }
  ~InUse() {
    if (!engine_) return;
    std::lock_guard<std::mutex> lk(g.mu);
    --g.in_use;
    g.last_use = Steady::now();
    g.cv.notify_all();
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  Engine* get() const { return engine_.get(); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

void _set_loader_for_tests(Loader loader) {
  std::shared_ptr<Engine> dropped;
  std::lock_guard<std::mutex> lk(g.mu);
  g.loader = std::move(loader);
  dropped = std::move(g.engine);
  g.engine.reset();
  g.cv.notify_all();
}

void _set_idle_release_for_tests(double seconds) {
  std::lock_guard<std::mutex> lk(g.mu);
  g.idle_seconds = seconds < 0 ? IDLE_RELEASE_SECONDS : seconds;
  g.cv.notify_all();
}

std::shared_ptr<Engine> _get_ocr(const LoadFn& on_load) {
  std::lock_guard<std::mutex> lk(g.mu);
  std::shared_ptr<Engine> e = get_locked(on_load);
  if (e) g.last_use = Steady::now();
  return e;
}

bool available() { return _get_ocr() != nullptr; }

bool loaded() {
  std::lock_guard<std::mutex> lk(g.mu);
  return g.engine != nullptr;
}

OcrResult _to_items(const EngineResult& result) {
  OcrResult items;
  if (result.empty() || !result.front() || result.front()->empty()) return items;
  for (const Line& line : *result.front()) {
    if (line.box.empty()) throw std::runtime_error("OCR 结果格式错误: 文本框没有角点");
    double min_x = line.box[0].first, max_x = min_x;
    double min_y = line.box[0].second, max_y = min_y;
    for (const auto& [px, py] : line.box) {
      min_x = std::min(min_x, px);
      max_x = std::max(max_x, px);
      min_y = std::min(min_y, py);
      max_y = std::max(max_y, py);
    }
    OcrItem it;
    it.text = line.text;
    it.x = static_cast<int>(std::trunc(min_x));
    it.y = static_cast<int>(std::trunc(min_y));
    it.w = static_cast<int>(std::trunc(max_x - min_x));
    it.h = static_cast<int>(std::trunc(max_y - min_y));
    it.confidence = line.confidence;
    items.push_back(std::move(it));
  }
  return items;
}

OcrResult ocr_image(const platform::Image& img) { return ocr_image(img, nullptr); }

OcrResult ocr_image(const platform::Image& img, const StopFn& stop, const LoadFn& on_load) {
  InUse engine(on_load);
  if (!engine.get()) return {};
  if (img.rgb.size() != static_cast<std::size_t>(std::max(img.width, 0)) * std::max(img.height, 0) * 3)
    throw std::runtime_error("图像数据无效: 不是 8 位 RGB");
  EngineResult r = stop ? engine.get()->ocr_until(img, /*cls=*/true, stop) : engine.get()->ocr(img, /*cls=*/true);
  // The buffers of one recognition are tens of megabytes; give them back
  // rather than keep them for the next reading.
  platform::release_free_memory();
  return _to_items(r);
}

// ------------------------------------------------------------ the real engine

#ifndef TARVELO_HAVE_ORT_HEADER

std::shared_ptr<Engine> create_engine(const Settings&) {
  throw NotInstalled("此版本构建时没有 ONNX Runtime 头文件，OCR 引擎不可用");
}

#else

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The runtime library and its API table, kept for the life of the process
// (by library path): once loaded, the library cannot be unloaded again.
struct Runtime {
  std::shared_ptr<platform::NativeLibrary> lib;
  const OrtApi* api = nullptr;
  OrtMemoryInfo* cpu = nullptr;
  OrtAllocator* allocator = nullptr;

  void check(OrtStatus* st) const {
    if (!st) return;
    std::string msg = api->GetErrorMessage(st);
    api->ReleaseStatus(st);
    throw std::runtime_error("ONNX Runtime: " + msg);
  }
};

std::mutex g_runtime_mu;
std::map<std::string, std::shared_ptr<Runtime>>& g_runtimes = *new std::map<std::string, std::shared_ptr<Runtime>>();

std::shared_ptr<Runtime> runtime(const fs::path& lib_path) {
  std::lock_guard<std::mutex> lk(g_runtime_mu);
  if (auto it = g_runtimes.find(files::path_to_utf8(lib_path)); it != g_runtimes.end()) return it->second;
  auto rt = std::make_shared<Runtime>();
  rt->lib = platform::load_library(files::path_to_utf8(lib_path));
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(rt->lib->symbol("OrtGetApiBase"));
  if (!get_base) throw std::runtime_error("ONNX Runtime 库缺少 OrtGetApiBase: " + files::path_to_utf8(lib_path));
  const OrtApiBase* base = get_base();
  rt->api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (!rt->api)
    throw std::runtime_error(std::string("ONNX Runtime 版本不兼容: 需要 API ") +
                             std::to_string(ORT_API_VERSION) + "，库为 " +
                             (base ? base->GetVersionString() : "?"));
  rt->check(rt->api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->cpu));
  rt->check(rt->api->GetAllocatorWithDefaultOptions(&rt->allocator));
  g_runtimes[files::path_to_utf8(lib_path)] = rt;
  return rt;
}

// The runtime's environment, with the one pool of threads that the models
// share: `threads` in all (the calling thread among them), which sleep
// instead of spinning while they wait for work. It lives as long as the
// engine, so that letting the engine go ends those threads too. (The runtime
// keeps one environment per process: an engine made while another lives
// shares the first one's pool.)
class Env {
 public:
  Env(std::shared_ptr<Runtime> rt, int threads) : rt_(std::move(rt)) {
    const OrtApi& api = *rt_->api;
    OrtThreadingOptions* tp = nullptr;
    rt_->check(api.CreateThreadingOptions(&tp));
    OrtStatus* st = api.SetGlobalIntraOpNumThreads(tp, threads);
    if (!st) st = api.SetGlobalInterOpNumThreads(tp, 1);
    if (!st) st = api.SetGlobalSpinControl(tp, 0);
    if (!st) st = api.CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_FATAL, "tarvelo-ocr", tp, &env_);
    api.ReleaseThreadingOptions(tp);
    rt_->check(st);
  }
  ~Env() {
    if (env_) rt_->api->ReleaseEnv(env_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  OrtEnv* get() const { return env_; }

 private:
  std::shared_ptr<Runtime> rt_;
  OrtEnv* env_ = nullptr;
};

// How a model uses threads.
enum class Threads {
  shared_pool,  // each run spreads over the environment's pool
  caller_only,  // each run stays on its calling thread (the caller runs several at once)
};

// One model with one float input and one float output.
class Model {
 public:
  Model(std::shared_ptr<Runtime> rt, std::shared_ptr<Env> env, const fs::path& path, Threads threads, bool log)
      : rt_(std::move(rt)), env_(std::move(env)) {
    const OrtApi& api = *rt_->api;
    OrtSessionOptions* opts = nullptr;
    rt_->check(api.CreateSessionOptions(&opts));
    try {
      if (threads == Threads::shared_pool) {
        rt_->check(api.DisablePerSessionThreads(opts));
      } else {
        rt_->check(api.SetIntraOpNumThreads(opts, 1));
        rt_->check(api.SetInterOpNumThreads(opts, 1));
      }
      rt_->check(api.SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
      rt_->check(api.SetSessionLogSeverityLevel(opts, log ? 2 : 4));
      // Without the runtime's arena, the buffers of a run are freed when it
      // ends instead of being kept at their largest size.
      rt_->check(api.DisableCpuMemArena(opts));
      rt_->check(api.CreateSession(env_->get(), path.native().c_str(), opts, &session_));
    } catch (...) {
      api.ReleaseSessionOptions(opts);
      throw;
    }
    api.ReleaseSessionOptions(opts);
    char* name = nullptr;
    rt_->check(api.SessionGetInputName(session_, 0, rt_->allocator, &name));
    input_ = name;
    rt_->check(api.AllocatorFree(rt_->allocator, name));
    rt_->check(api.SessionGetOutputName(session_, 0, rt_->allocator, &name));
    output_ = name;
    rt_->check(api.AllocatorFree(rt_->allocator, name));
  }
  ~Model() {
    if (session_) rt_->api->ReleaseSession(session_);
  }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Runs the model on `input` and hands its output (data and shape) to
  // `use`, which reads it in place before it is freed.
  void run(std::vector<float>& input, const std::vector<std::int64_t>& shape,
           const std::function<void(const float*, const std::vector<std::int64_t>&)>& use) const {
    const OrtApi& api = *rt_->api;
    OrtValue* in = nullptr;
    OrtValue* out = nullptr;
    rt_->check(api.CreateTensorWithDataAsOrtValue(rt_->cpu, input.data(), input.size() * sizeof(float),
                                                  shape.data(), shape.size(),
                                                  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in));
    const char* in_names[] = {input_.c_str()};
    const char* out_names[] = {output_.c_str()};
    OrtStatus* st = api.Run(session_, nullptr, in_names, &in, 1, out_names, 1, &out);
    api.ReleaseValue(in);
    rt_->check(st);
    try {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      rt_->check(api.GetTensorTypeAndShape(out, &info));
      std::size_t dims = 0;
      std::vector<std::int64_t> out_shape;
      OrtStatus* s1 = api.GetDimensionsCount(info, &dims);
      out_shape.resize(dims);
      OrtStatus* s2 = s1 ? nullptr : api.GetDimensions(info, out_shape.data(), dims);
      api.ReleaseTensorTypeAndShapeInfo(info);
      rt_->check(s1);
      rt_->check(s2);
      float* p = nullptr;
      rt_->check(api.GetTensorMutableData(out, reinterpret_cast<void**>(&p)));
      use(p, out_shape);
    } catch (...) {
      api.ReleaseValue(out);
      throw;
    }
    api.ReleaseValue(out);
  }

 private:
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<Env> env_;
  OrtSession* session_ = nullptr;
  std::string input_, output_;
};

// ---- tuning of the detector and recogniser
// The detector sees the picture shrunk to DET_SIDE pixels on its long side,
// but never below DET_MIN_SCALE of its size (12 px text keeps 4.6 px), and
// never more than DET_MAX_SIDE pixels (which bounds its time and memory).
constexpr int DET_SIDE = 736;
constexpr double DET_MIN_SCALE = 0.38;
constexpr int DET_MAX_SIDE = 960;
constexpr float DET_THRESH = 0.3f;       // pixel is text
constexpr float DET_BOX_THRESH = 0.6f;   // box mean score
constexpr double DET_UNCLIP_RATIO = 1.5;
constexpr int DET_MAX_CANDIDATES = 1000;
constexpr float DET_MIN_SIZE = 3;
constexpr int CLS_H = 48, CLS_W = 192;
constexpr float CLS_THRESH = 0.9f;
constexpr int REC_H = 48;
// Each line is read alone, at its own width rounded up to REC_W_STEP (so no
// line pays for the padding of a wider one, and a line reads the same
// whatever is read beside it).
constexpr int REC_W_STEP = 8, REC_MIN_W = 32;
constexpr double DROP_SCORE = 0.5;
// Boxes are read in the engine's order a chunk at a time: small chunks
// first, so that a question about the top of the picture is answered early,
// then larger ones.
constexpr std::size_t FIRST_CHUNK = 4, MAX_CHUNK = 16;

using Quad = std::array<cv::Point2f, 4>;

// The four corners of a rotated rectangle: top-left, top-right, bottom-right,
// bottom-left (by x first, then y within each pair). Also its shorter side.
Quad mini_box(const cv::RotatedRect& r, float* short_side) {
  cv::Point2f pts[4];
  r.points(pts);
  std::sort(pts, pts + 4, [](const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; });
  int i1 = 0, i4 = 1, i2 = 2, i3 = 3;
  if (pts[1].y <= pts[0].y) std::swap(i1, i4);
  if (pts[3].y <= pts[2].y) std::swap(i2, i3);
  if (short_side) *short_side = std::min(r.size.width, r.size.height);
  return {pts[i1], pts[i2], pts[i3], pts[i4]};
}

// Mean probability inside the quadrilateral.
float box_score(const cv::Mat& pred, const Quad& q) {
  int w = pred.cols, h = pred.rows;
  float fx0 = q[0].x, fx1 = q[0].x, fy0 = q[0].y, fy1 = q[0].y;
  for (const auto& p : q) {
    fx0 = std::min(fx0, p.x);
    fx1 = std::max(fx1, p.x);
    fy0 = std::min(fy0, p.y);
    fy1 = std::max(fy1, p.y);
  }
  int x0 = std::clamp(static_cast<int>(std::floor(fx0)), 0, w - 1);
  int x1 = std::clamp(static_cast<int>(std::ceil(fx1)), 0, w - 1);
  int y0 = std::clamp(static_cast<int>(std::floor(fy0)), 0, h - 1);
  int y1 = std::clamp(static_cast<int>(std::ceil(fy1)), 0, h - 1);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<cv::Point> poly;
  for (const auto& p : q)
    poly.emplace_back(static_cast<int>(p.x - x0), static_cast<int>(p.y - y0));
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{poly}, cv::Scalar(1));
  return static_cast<float>(cv::mean(pred(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// Corners in clockwise order from the top-left (smallest x + y).
Quad order_clockwise(const Quad& q) {
  int tl = 0, br = 0;
  for (int i = 1; i < 4; ++i) {
    if (q[i].x + q[i].y < q[tl].x + q[tl].y) tl = i;
    if (q[i].x + q[i].y > q[br].x + q[br].y) br = i;
  }
  std::vector<int> rest;
  for (int i = 0; i < 4; ++i)
    if (i != tl && i != br) rest.push_back(i);
  if (rest.size() != 2) return q;  // degenerate: keep as is
  int tr = rest[0], bl = rest[1];
  if (q[tr].y - q[tr].x > q[bl].y - q[bl].x) std::swap(tr, bl);
  return {q[tl], q[tr], q[br], q[bl]};
}

// Reading order: top to bottom, and left to right within a line.
void sort_reading_order(std::vector<Quad>& boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const Quad& a, const Quad& b) {
    if (a[0].y != b[0].y) return a[0].y < b[0].y;
    return a[0].x < b[0].x;
  });
  for (std::size_t i = 0; i + 1 < boxes.size(); ++i) {
    for (std::size_t j = i + 1; j-- > 0;) {
      if (std::abs(boxes[j + 1][0].y - boxes[j][0].y) < 10 && boxes[j + 1][0].x < boxes[j][0].x)
        std::swap(boxes[j], boxes[j + 1]);
      else
        break;
    }
  }
}

float dist(const cv::Point2f& a, const cv::Point2f& b) { return static_cast<float>(cv::norm(a - b)); }

// The quadrilateral cut out and straightened; tall crops are turned upright.
cv::Mat crop_quad(const cv::Mat& img, const Quad& q) {
  int w = static_cast<int>(std::max(dist(q[0], q[1]), dist(q[2], q[3])));
  int h = static_cast<int>(std::max(dist(q[0], q[3]), dist(q[1], q[2])));
  w = std::max(w, 1);
  h = std::max(h, 1);
  cv::Point2f src[4] = {q[0], q[1], q[2], q[3]};
  cv::Point2f dst[4] = {{0, 0}, {static_cast<float>(w), 0},
                        {static_cast<float>(w), static_cast<float>(h)}, {0, static_cast<float>(h)}};
  cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat out;
  cv::warpPerspective(img, out, m, cv::Size(w, h), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  if (static_cast<double>(out.rows) / out.cols >= 1.5) cv::rotate(out, out, cv::ROTATE_90_COUNTERCLOCKWISE);
  return out;
}

// Resizes to height `h` (width from the aspect ratio, at most `max_w`),
// scales to [-1, 1] and pads with zeros to `pad_w`, into CHW at `dst`.
void put_normalized(const cv::Mat& img, int h, int max_w, int pad_w, float* dst) {
  double ratio = static_cast<double>(img.cols) / img.rows;
  int rw = static_cast<int>(std::ceil(h * ratio));
  rw = std::clamp(rw, 1, max_w);
  cv::Mat resized;
  cv::resize(img, resized, cv::Size(rw, h));
  const std::size_t plane = static_cast<std::size_t>(h) * pad_w;
  for (int y = 0; y < h; ++y) {
    const auto* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < rw; ++x)
      for (int c = 0; c < 3; ++c)
        dst[c * plane + static_cast<std::size_t>(y) * pad_w + x] = (row[x][c] / 255.0f - 0.5f) / 0.5f;
  }
}

// UTF-8 of one dictionary entry per line.
std::vector<std::string> read_keys(const fs::path& p) {
  std::string bytes = files::read_file(p);
  std::vector<std::string> keys;
  keys.emplace_back();  // index 0: the CTC blank
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nl = bytes.find('\n', start);
    std::string line = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    keys.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  keys.emplace_back(" ");  // the space comes last
  return keys;
}

class OnnxEngine : public Engine {
 public:
  OnnxEngine(const fs::path& dir, const Settings& s) : settings_(s) {
    // The runtime package holds a build for each system.
    fs::path lib = dir / "onnxruntime" / platform::native_library_folder() /
                   platform::native_library_file("onnxruntime");
    for (const fs::path& p : {dir / DET_MODEL, dir / CLS_MODEL, dir / REC_MODEL, dir / KEYS_FILE, lib})
      if (!is_file(p)) throw NotInstalled("OCR 引擎未安装: 缺少 " + files::path_to_utf8(p) + " (运行 scripts/fetch-models)");
    threads_ = usable_threads(s.threads);
    auto rt = runtime(lib);
    auto env = std::make_shared<Env>(rt, threads_);
    // Detection (one large picture) and classification spread each run over
    // the shared pool; lines are read on threads_ threads at once, each run
    // on one thread, which keeps both cores busy better than splitting the
    // small layers of one line.
    det_ = std::make_unique<Model>(rt, env, dir / DET_MODEL, Threads::shared_pool, s.show_log);
    if (s.use_angle_cls) cls_ = std::make_unique<Model>(rt, env, dir / CLS_MODEL, Threads::shared_pool, s.show_log);
    rec_ = std::make_unique<Model>(rt, env, dir / REC_MODEL, Threads::caller_only, s.show_log);
    keys_ = read_keys(dir / KEYS_FILE);
  }

  EngineResult ocr(const platform::Image& img, bool cls, StageTimes* times) override {
    return ocr_until(img, cls, nullptr, times);
  }

  EngineResult ocr_until(const platform::Image& img, bool cls, const StopFn& stop, StageTimes* times) override {
    StageTimes local;
    StageTimes& t = times ? *times : local;
    t = StageTimes{};
    EngineResult result(1);
    if (img.width <= 0 || img.height <= 0) return result;
    cv::Mat rgb(img.height, img.width, CV_8UC3, const_cast<std::uint8_t*>(img.rgb.data()));
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);

    auto t0 = Clock::now();
    std::vector<Quad> boxes = detect(bgr);
    t.det_ms = ms_since(t0);
    t.boxes = static_cast<int>(boxes.size());

    // The chunks are the same whether or not a question may end the
    // reading, so every line reads the same on either road.
    std::vector<Line> lines;
    bool answered = false;
    for (std::size_t first = 0, chunk = FIRST_CHUNK; first < boxes.size() && !answered;
         first += chunk, chunk = std::min(chunk * 2, MAX_CHUNK)) {
      const std::size_t n = std::min(chunk, boxes.size() - first);
      std::vector<cv::Mat> crops;
      crops.reserve(n);
      for (std::size_t i = 0; i < n; ++i) crops.push_back(crop_quad(bgr, boxes[first + i]));
      if (cls && cls_) {
        t0 = Clock::now();
        classify(crops);
        t.cls_ms += ms_since(t0);
      }
      t0 = Clock::now();
      std::vector<std::pair<std::string, double>> texts = recognize(crops);
      t.rec_ms += ms_since(t0);
      for (std::size_t i = 0; i < n; ++i) {
        ++t.recognised;
        if (texts[i].second < DROP_SCORE) continue;
        Line l;
        for (const auto& p : boxes[first + i]) l.box.emplace_back(p.x, p.y);
        l.text = texts[i].first;
        l.confidence = texts[i].second;
        lines.push_back(std::move(l));
        if (stop && stop(lines.back().text)) {
          answered = true;
          break;
        }
      }
    }
    if (!lines.empty()) result[0] = std::move(lines);
    return result;
  }

 private:
  std::vector<Quad> detect(const cv::Mat& bgr) const {
    const int src_h = bgr.rows, src_w = bgr.cols;
    const int longest = std::max(src_h, src_w);
    const double side =
        std::clamp(longest * DET_MIN_SCALE, static_cast<double>(DET_SIDE), static_cast<double>(DET_MAX_SIDE));
    const double ratio = longest > side ? side / longest : 1.0;
    int rh = std::max(static_cast<int>(std::round(static_cast<int>(src_h * ratio) / 32.0)) * 32, 32);
    int rw = std::max(static_cast<int>(std::round(static_cast<int>(src_w * ratio) / 32.0)) * 32, 32);
    cv::Mat resized;
    cv::resize(bgr, resized, cv::Size(rw, rh));

    static const float MEAN[3] = {0.485f, 0.456f, 0.406f};
    static const float STD[3] = {0.229f, 0.224f, 0.225f};
    std::vector<float> input(static_cast<std::size_t>(3) * rh * rw);
    const std::size_t plane = static_cast<std::size_t>(rh) * rw;
    for (int y = 0; y < rh; ++y) {
      const auto* row = resized.ptr<cv::Vec3b>(y);
      for (int x = 0; x < rw; ++x)
        for (int c = 0; c < 3; ++c)
          input[c * plane + static_cast<std::size_t>(y) * rw + x] = (row[x][c] / 255.0f - MEAN[c]) / STD[c];
    }
    cv::Mat pred;
    det_->run(input, {1, 3, rh, rw}, [&](const float* out, const std::vector<std::int64_t>& shape) {
      if (shape.size() != 4 || shape[2] != rh || shape[3] != rw)
        throw std::runtime_error("OCR 检测模型输出形状异常");
      pred = cv::Mat(rh, rw, CV_32FC1, const_cast<float*>(out)).clone();
    });
    input = {};
    cv::Mat bitmap = pred > DET_THRESH;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<Quad> boxes;
    const std::size_t n = std::min<std::size_t>(contours.size(), DET_MAX_CANDIDATES);
    for (std::size_t i = 0; i < n; ++i) {
      float sside = 0;
      Quad q = mini_box(cv::minAreaRect(contours[i]), &sside);
      if (sside < DET_MIN_SIZE) continue;
      if (box_score(pred, q) < DET_BOX_THRESH) continue;
      // Grow the box by area * ratio / perimeter on every side (the rounded
      // offset of a rectangle has the grown rectangle as its minimal box).
      std::vector<cv::Point2f> poly(q.begin(), q.end());
      double area = cv::contourArea(poly);
      double perimeter = cv::arcLength(poly, true);
      if (perimeter <= 0) continue;
      float d = static_cast<float>(area * DET_UNCLIP_RATIO / perimeter);
      cv::RotatedRect r = cv::minAreaRect(poly);
      r.size.width += 2 * d;
      r.size.height += 2 * d;
      Quad g = mini_box(r, &sside);
      if (sside < DET_MIN_SIZE + 2) continue;
      for (auto& p : g) {
        p.x = std::clamp(std::round(p.x / rw * src_w), 0.0f, static_cast<float>(src_w));
        p.y = std::clamp(std::round(p.y / rh * src_h), 0.0f, static_cast<float>(src_h));
      }
      g = order_clockwise(g);
      for (auto& p : g) {
        p.x = std::clamp(p.x, 0.0f, static_cast<float>(src_w - 1));
        p.y = std::clamp(p.y, 0.0f, static_cast<float>(src_h - 1));
      }
      if (static_cast<int>(dist(g[0], g[1])) <= 3 || static_cast<int>(dist(g[0], g[3])) <= 3) continue;
      boxes.push_back(g);
    }
    sort_reading_order(boxes);
    return boxes;
  }

  // Turns the crops that stand upside down (one run for the chunk).
  void classify(std::vector<cv::Mat>& crops) const {
    const std::size_t each = static_cast<std::size_t>(3) * CLS_H * CLS_W;
    for (std::size_t b = 0; b < crops.size(); b += MAX_CHUNK) {
      std::size_t n = std::min<std::size_t>(MAX_CHUNK, crops.size() - b);
      std::vector<float> input(n * each, 0.0f);
      for (std::size_t i = 0; i < n; ++i) put_normalized(crops[b + i], CLS_H, CLS_W, CLS_W, &input[i * each]);
      cls_->run(input, {static_cast<std::int64_t>(n), 3, CLS_H, CLS_W},
                [&](const float* out, const std::vector<std::int64_t>& shape) {
                  if (shape.size() != 2 || shape[0] != static_cast<std::int64_t>(n) || shape[1] < 2)
                    throw std::runtime_error("OCR 方向分类模型输出形状异常");
                  const std::size_t k = static_cast<std::size_t>(shape[1]);
                  for (std::size_t i = 0; i < n; ++i) {
                    const float* p = out + i * k;
                    std::size_t label = static_cast<std::size_t>(std::max_element(p, p + k) - p);
                    if (label == 1 && p[1] > CLS_THRESH) cv::rotate(crops[b + i], crops[b + i], cv::ROTATE_180);
                  }
                });
    }
  }

  // The width a crop is given to the recogniser: its own at height REC_H,
  // rounded up to REC_W_STEP.
  static int rec_width(const cv::Mat& c) {
    int w = static_cast<int>(std::ceil(REC_H * static_cast<double>(c.cols) / c.rows));
    w = std::max(w, REC_MIN_W);
    return (w + REC_W_STEP - 1) / REC_W_STEP * REC_W_STEP;
  }

  // Text and confidence of each crop (CTC greedy decoding), read on
  // threads_ threads, the widest first so that the threads end together.
  std::vector<std::pair<std::string, double>> recognize(const std::vector<cv::Mat>& crops) const {
    std::vector<std::pair<std::string, double>> texts(crops.size());
    std::vector<int> widths(crops.size());
    std::vector<std::size_t> order(crops.size());
    for (std::size_t i = 0; i < crops.size(); ++i) widths[i] = rec_width(crops[i]), order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return widths[a] > widths[b]; });

    std::atomic<std::size_t> next{0};
    std::mutex error_mu;
    std::exception_ptr error;
    auto work = [&] {
      try {
        for (std::size_t k; (k = next++) < order.size();) {
          const std::size_t i = order[k];
          const int width = widths[i];
          std::vector<float> input(static_cast<std::size_t>(3) * REC_H * width, 0.0f);
          put_normalized(crops[i], REC_H, width, width, input.data());
          rec_->run(input, {1, 3, REC_H, width}, [&](const float* out, const std::vector<std::int64_t>& shape) {
            if (shape.size() != 3 || shape[0] != 1) throw std::runtime_error("OCR 识别模型输出形状异常");
            const std::size_t classes = static_cast<std::size_t>(shape[2]);
            if (classes != keys_.size())
              throw std::runtime_error("OCR 识别模型与字典不匹配: " + std::to_string(classes) + " 类, 字典 " +
                                       std::to_string(keys_.size()));
            texts[i] = decode(out, static_cast<std::size_t>(shape[1]), classes);
          });
        }
      } catch (...) {
        std::lock_guard<std::mutex> lk(error_mu);
        if (!error) error = std::current_exception();
        next = order.size();  // the other threads stop too
      }
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = std::min<std::size_t>(static_cast<std::size_t>(threads_), order.size());
    for (std::size_t t = 1; t < extra; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& t : helpers) t.join();
    if (error) std::rethrow_exception(error);
    return texts;
  }

  std::pair<std::string, double> decode(const float* out, std::size_t steps, std::size_t classes) const {
    std::string text;
    double sum = 0;
    int count = 0;
    std::size_t prev = 0;
    for (std::size_t s = 0; s < steps; ++s) {
      const float* p = out + s * classes;
      std::size_t idx = static_cast<std::size_t>(std::max_element(p, p + classes) - p);
      if (idx != 0 && idx != prev) {
        text += keys_[idx];
        sum += p[idx];
        ++count;
      }
      prev = idx;
    }
    return {text, count ? sum / count : 0.0};
  }

  Settings settings_;
  int threads_ = 1;
  std::unique_ptr<Model> det_, cls_, rec_;
  std::vector<std::string> keys_;
};

}  // namespace

std::shared_ptr<Engine> create_engine(const Settings& settings) {
  if (settings.lang != "ch") throw std::runtime_error("不支持的识别语言: " + settings.lang);
  return std::make_shared<OnnxEngine>(models_dir(), settings);
}

#endif  // TARVELO_HAVE_ORT_HEADER

}  // namespace tarvelo::ocr_paddle
