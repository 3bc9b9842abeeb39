#include "core/ocr_paddle.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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

namespace {

std::mutex g_ocr_mu;  // held while the engine is looked up or created
// `_ocr`: absent until a creation succeeded, then kept until the process ends
// (never torn down at exit, when the runtime library may be gone already).
std::shared_ptr<Engine>& g_ocr = *new std::shared_ptr<Engine>();
Loader g_loader;  // tests only

Settings engine_settings() {
  Settings s;
  s.use_angle_cls = true;
  s.lang = "ch";
  s.show_log = false;
  return s;
}

}  // namespace

void _set_loader_for_tests(Loader loader) {
  std::lock_guard<std::mutex> lk(g_ocr_mu);
  g_loader = std::move(loader);
  g_ocr.reset();
}

std::shared_ptr<Engine> _get_ocr() {
  std::lock_guard<std::mutex> lk(g_ocr_mu);
  if (g_ocr) return g_ocr;
  try {
    std::shared_ptr<Engine> e = g_loader ? g_loader(engine_settings()) : create_engine(engine_settings());
    if (!e) throw std::runtime_error("OCR 引擎创建失败");
    g_ocr = std::move(e);
    return g_ocr;
  } catch (const NotInstalled&) {
    return nullptr;  // looked for again at the next call
  }
}

bool available() { return _get_ocr() != nullptr; }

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

OcrResult ocr_image(const platform::Image& img) {
  std::shared_ptr<Engine> engine = _get_ocr();
  if (!engine) return {};
  if (img.rgb.size() != static_cast<std::size_t>(std::max(img.width, 0)) * std::max(img.height, 0) * 3)
    throw std::runtime_error("图像数据无效: 不是 8 位 RGB");
  return _to_items(engine->ocr(img, /*cls=*/true));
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

// The runtime library, its API table and the one environment of the process.
struct Runtime {
  std::shared_ptr<platform::NativeLibrary> lib;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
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
// By library path; kept for the life of the process.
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
  rt->check(rt->api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "tarvelo-ocr", &rt->env));
  rt->check(rt->api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt->cpu));
  rt->check(rt->api->GetAllocatorWithDefaultOptions(&rt->allocator));
  g_runtimes[files::path_to_utf8(lib_path)] = rt;
  return rt;
}

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

// One model with one float input and one float output.
class Model {
 public:
  Model(std::shared_ptr<Runtime> rt, const fs::path& path, int threads, bool log)
      : rt_(std::move(rt)) {
    const OrtApi& api = *rt_->api;
    OrtSessionOptions* opts = nullptr;
    rt_->check(api.CreateSessionOptions(&opts));
    try {
      rt_->check(api.SetIntraOpNumThreads(opts, threads));
      rt_->check(api.SetInterOpNumThreads(opts, 1));
      rt_->check(api.SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
      rt_->check(api.SetSessionLogSeverityLevel(opts, log ? 2 : 4));
      rt_->check(api.DisableCpuMemArena(opts));
      rt_->check(api.CreateSession(rt_->env, path.native().c_str(), opts, &session_));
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

  Tensor run(std::vector<float>& input, const std::vector<std::int64_t>& shape) const {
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
    Tensor t;
    try {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      rt_->check(api.GetTensorTypeAndShape(out, &info));
      std::size_t dims = 0;
      OrtStatus* s1 = api.GetDimensionsCount(info, &dims);
      t.shape.resize(dims);
      OrtStatus* s2 = s1 ? nullptr : api.GetDimensions(info, t.shape.data(), dims);
      api.ReleaseTensorTypeAndShapeInfo(info);
      rt_->check(s1);
      rt_->check(s2);
      std::size_t n = 1;
      for (auto d : t.shape) n *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
      float* p = nullptr;
      rt_->check(api.GetTensorMutableData(out, reinterpret_cast<void**>(&p)));
      t.data.assign(p, p + n);
    } catch (...) {
      api.ReleaseValue(out);
      throw;
    }
    api.ReleaseValue(out);
    return t;
  }

 private:
  std::shared_ptr<Runtime> rt_;
  OrtSession* session_ = nullptr;
  std::string input_, output_;
};

// ---- tuning of the detector and recogniser
constexpr int DET_LIMIT_SIDE = 960;     // longest side given to the detector
constexpr float DET_THRESH = 0.3f;       // pixel is text
constexpr float DET_BOX_THRESH = 0.6f;   // box mean score
constexpr double DET_UNCLIP_RATIO = 1.5;
constexpr int DET_MAX_CANDIDATES = 1000;
constexpr float DET_MIN_SIZE = 3;
constexpr int CLS_H = 48, CLS_W = 192, CLS_BATCH = 6;
constexpr float CLS_THRESH = 0.9f;
constexpr int REC_H = 48, REC_W = 320, REC_BATCH = 6;
constexpr double DROP_SCORE = 0.5;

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
    int threads = s.threads > 0 ? s.threads
                                : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    auto rt = runtime(lib);
    det_ = std::make_unique<Model>(rt, dir / DET_MODEL, threads, s.show_log);
    if (s.use_angle_cls) cls_ = std::make_unique<Model>(rt, dir / CLS_MODEL, threads, s.show_log);
    rec_ = std::make_unique<Model>(rt, dir / REC_MODEL, threads, s.show_log);
    keys_ = read_keys(dir / KEYS_FILE);
  }

  EngineResult ocr(const platform::Image& img, bool cls, StageTimes* times) override {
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
    if (boxes.empty()) return result;

    std::vector<cv::Mat> crops;
    crops.reserve(boxes.size());
    for (const Quad& q : boxes) crops.push_back(crop_quad(bgr, q));

    if (cls && cls_) {
      t0 = Clock::now();
      classify(crops);
      t.cls_ms = ms_since(t0);
    }

    t0 = Clock::now();
    std::vector<std::pair<std::string, double>> texts = recognize(crops);
    t.rec_ms = ms_since(t0);

    std::vector<Line> lines;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (texts[i].second < DROP_SCORE) continue;
      Line l;
      for (const auto& p : boxes[i]) l.box.emplace_back(p.x, p.y);
      l.text = texts[i].first;
      l.confidence = texts[i].second;
      lines.push_back(std::move(l));
    }
    if (!lines.empty()) result[0] = std::move(lines);
    return result;
  }

 private:
  std::vector<Quad> detect(const cv::Mat& bgr) const {
    const int src_h = bgr.rows, src_w = bgr.cols;
    double ratio = 1.0;
    if (std::max(src_h, src_w) > DET_LIMIT_SIDE) ratio = static_cast<double>(DET_LIMIT_SIDE) / std::max(src_h, src_w);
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
    Tensor out = det_->run(input, {1, 3, rh, rw});
    if (out.shape.size() != 4 || out.shape[2] != rh || out.shape[3] != rw)
      throw std::runtime_error("OCR 检测模型输出形状异常");
    cv::Mat pred(rh, rw, CV_32FC1, out.data.data());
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

  static std::vector<std::size_t> by_aspect(const std::vector<cv::Mat>& crops) {
    std::vector<std::size_t> order(crops.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return static_cast<double>(crops[a].cols) / crops[a].rows < static_cast<double>(crops[b].cols) / crops[b].rows;
    });
    return order;
  }

  // Turns the crops that stand upside down.
  void classify(std::vector<cv::Mat>& crops) const {
    std::vector<std::size_t> order = by_aspect(crops);
    for (std::size_t b = 0; b < order.size(); b += CLS_BATCH) {
      std::size_t n = std::min<std::size_t>(CLS_BATCH, order.size() - b);
      const std::size_t each = static_cast<std::size_t>(3) * CLS_H * CLS_W;
      std::vector<float> input(n * each, 0.0f);
      for (std::size_t i = 0; i < n; ++i) put_normalized(crops[order[b + i]], CLS_H, CLS_W, CLS_W, &input[i * each]);
      Tensor out = cls_->run(input, {static_cast<std::int64_t>(n), 3, CLS_H, CLS_W});
      if (out.shape.size() != 2 || out.shape[0] != static_cast<std::int64_t>(n) || out.shape[1] < 2)
        throw std::runtime_error("OCR 方向分类模型输出形状异常");
      const std::size_t k = static_cast<std::size_t>(out.shape[1]);
      for (std::size_t i = 0; i < n; ++i) {
        const float* p = &out.data[i * k];
        std::size_t label = static_cast<std::size_t>(std::max_element(p, p + k) - p);
        if (label == 1 && p[1] > CLS_THRESH) cv::rotate(crops[order[b + i]], crops[order[b + i]], cv::ROTATE_180);
      }
    }
  }

  // Text and confidence of each crop (CTC greedy decoding).
  std::vector<std::pair<std::string, double>> recognize(const std::vector<cv::Mat>& crops) const {
    std::vector<std::pair<std::string, double>> texts(crops.size());
    std::vector<std::size_t> order = by_aspect(crops);
    for (std::size_t b = 0; b < order.size(); b += REC_BATCH) {
      std::size_t n = std::min<std::size_t>(REC_BATCH, order.size() - b);
      double max_ratio = static_cast<double>(REC_W) / REC_H;
      for (std::size_t i = 0; i < n; ++i) {
        const cv::Mat& c = crops[order[b + i]];
        max_ratio = std::max(max_ratio, static_cast<double>(c.cols) / c.rows);
      }
      const int width = static_cast<int>(REC_H * max_ratio);
      const std::size_t each = static_cast<std::size_t>(3) * REC_H * width;
      std::vector<float> input(n * each, 0.0f);
      for (std::size_t i = 0; i < n; ++i) put_normalized(crops[order[b + i]], REC_H, width, width, &input[i * each]);
      Tensor out = rec_->run(input, {static_cast<std::int64_t>(n), 3, REC_H, width});
      if (out.shape.size() != 3 || out.shape[0] != static_cast<std::int64_t>(n))
        throw std::runtime_error("OCR 识别模型输出形状异常");
      const std::size_t steps = static_cast<std::size_t>(out.shape[1]);
      const std::size_t classes = static_cast<std::size_t>(out.shape[2]);
      if (classes != keys_.size())
        throw std::runtime_error("OCR 识别模型与字典不匹配: " + std::to_string(classes) + " 类, 字典 " +
                                 std::to_string(keys_.size()));
      for (std::size_t i = 0; i < n; ++i) {
        std::string text;
        double sum = 0;
        int count = 0;
        std::size_t prev = 0;
        for (std::size_t s = 0; s < steps; ++s) {
          const float* p = &out.data[(i * steps + s) * classes];
          std::size_t idx = static_cast<std::size_t>(std::max_element(p, p + classes) - p);
          if (idx != 0 && idx != prev) {
            text += keys_[idx];
            sum += p[idx];
            ++count;
          }
          prev = idx;
        }
        texts[order[b + i]] = {text, count ? sum / count : 0.0};
      }
    }
    return texts;
  }

  Settings settings_;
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
