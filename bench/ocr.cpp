// OCR benchmark: detection, angle classification and recognition time and
// peak memory of the in-process engine for a 1920x1080 and a 1280x800
// screenshot with 1, 2 and 4 threads, beside Tesseract chi_sim on the same
// pictures (time, peak memory and character accuracy). Prints a table.
//
//   build/bench_ocr [--runs N]
//
// The models folder is TARVELO_MODELS_DIR or <project>/models.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/ocr_paddle.h"
#include "platform/platform.h"
#include "tests/support/text_image.h"

namespace fs = std::filesystem;
using namespace tarvelo;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// VmRSS / VmHWM of this process in MiB (Linux /proc), or -1.
double proc_status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size()) / 1024.0;
  return -1;
}
// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Character accuracy of what an engine read, line by line: each drawn line
// against the read line that matches it best (reading order and columns do
// not count), weighted by the drawn line's length.
double line_accuracy(const std::vector<std::string>& truth, const std::vector<std::string>& read) {
  double right = 0, total = 0;
  for (const std::string& t : truth) {
    double best = 0;
    for (const std::string& r : read) best = std::max(best, test::char_accuracy(t, r));
    double n = static_cast<double>(test::code_points(t).size());
    right += best * n;
    total += n;
  }
  return total > 0 ? right / total : 0;
}

std::string without_space(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out += c;
  return out;
}

struct Shot {
  std::string name;
  platform::Image img;
  std::vector<std::string> truth;  // the drawn lines, without spaces
  fs::path png;
};

struct Row {
  std::string image, engine, threads;
  double load_ms = -1, det = -1, cls = -1, rec = -1, total = -1, peak = -1, delta = -1;
  int boxes = -1;
  double accuracy = -1;
};

void write_png(const platform::Image& img, const fs::path& p) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB;
  png_image_write_to_file(&pi, p.c_str(), 0, img.rgb.data(), img.width * 3, nullptr);
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string fmt(double v, const char* f = "%.0f") {
  if (v < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));

  if (auto why = test::text_images_unavailable()) {
    std::fprintf(stderr, "cannot draw the test pictures: %s\n", why->c_str());
    return 1;
  }
  if (!platform::env("TARVELO_MODELS_DIR"))
    platform::set_env("TARVELO_MODELS_DIR", (fs::path(TARVELO_SOURCE_DIR) / "models").string());
  std::printf("models: %s, %d runs each (median)\n", ocr_paddle::models_dir().c_str(), runs);

  fs::path tmp = fs::temp_directory_path() / ("tarvelo-bench-ocr-" + std::to_string(std::random_device{}()));
  fs::create_directories(tmp);

  std::vector<Shot> shots;
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 800}}) {
    auto lines = test::job_page_lines(w);
    // A second column on the wide screen, so it holds more text.
    if (w >= 1920)
      for (auto l : test::job_page_lines(900)) {
        l.x += 980;
        l.y += 380;
        if (l.x + 600 < w && l.y < h - 20) lines.push_back(l);
      }
    Shot s;
    s.name = std::to_string(w) + "x" + std::to_string(h);
    s.img = test::render_text(w, h, lines);
    for (const auto& l : lines) s.truth.push_back(without_space(l.text));
    s.png = tmp / (s.name + ".png");
    write_png(s.img, s.png);
    shots.push_back(std::move(s));
  }

  std::vector<Row> rows;
  for (int threads : {1, 2, 4}) {
    double base = proc_status_mib("VmRSS:");
    reset_peak();
    ocr_paddle::Settings st;
    st.threads = threads;
    auto t0 = Clock::now();
    std::shared_ptr<ocr_paddle::Engine> engine;
    try {
      engine = ocr_paddle::create_engine(st);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "engine: %s\n", e.what());
      return 1;
    }
    double load = ms_since(t0);
    for (const Shot& s : shots) {
      std::vector<double> det, cls, rec, total;
      ocr_paddle::EngineResult last;
      ocr_paddle::StageTimes times;
      engine->ocr(s.img, true, &times);  // warm-up
      for (int r = 0; r < runs; ++r) {
        auto t1 = Clock::now();
        last = engine->ocr(s.img, true, &times);
        total.push_back(ms_since(t1));
        det.push_back(times.det_ms);
        cls.push_back(times.cls_ms);
        rec.push_back(times.rec_ms);
      }
      std::vector<std::string> got;
      if (!last.empty() && last[0])
        for (const auto& l : *last[0]) got.push_back(without_space(l.text));
      int boxes = static_cast<int>(got.size());
      Row row;
      row.image = s.name;
      row.engine = "onnx PP-OCRv4";
      row.threads = std::to_string(threads);
      row.load_ms = load;
      row.det = median(det);
      row.cls = median(cls);
      row.rec = median(rec);
      row.total = median(total);
      row.peak = proc_status_mib("VmHWM:");
      row.delta = row.peak - base;
      row.boxes = boxes;
      row.accuracy = line_accuracy(s.truth, got) * 100;
      rows.push_back(row);
    }
    engine.reset();
  }

  const bool have_tesseract = std::system("command -v tesseract >/dev/null 2>&1") == 0;
  const bool have_gnu_time = std::system("/usr/bin/time -f %M true >/dev/null 2>&1") == 0;
  if (!have_tesseract) std::printf("tesseract is not installed: no comparison rows\n");
  for (const Shot& s : shots) {
    if (!have_tesseract) break;
    std::vector<double> total;
    std::string text;
    double peak = -1;
    for (int r = 0; r < runs; ++r) {
      fs::path mem = tmp / "mem.txt";
      // GNU time reports the peak memory; without it only the time is measured.
      std::string cmd = (have_gnu_time ? "/usr/bin/time -f %M -o " + test::shell_quote(mem.string()) + " " : "") +
                        "tesseract " + test::shell_quote(s.png.string()) + " - -l chi_sim 2>/dev/null";
      auto t0 = Clock::now();
      text = run_capture(cmd);
      total.push_back(ms_since(t0));
      std::ifstream m(mem);
      double kib = -1;
      if (m >> kib) peak = std::max(peak, kib / 1024.0);
    }
    Row row;
    row.image = s.name;
    row.engine = "tesseract chi_sim";
    row.threads = "auto";
    row.total = median(total);
    row.peak = peak;
    std::vector<std::string> read;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!without_space(l).empty()) read.push_back(without_space(l));
    row.accuracy = line_accuracy(s.truth, read) * 100;
    rows.push_back(row);
  }

  std::printf("\n%-10s %-18s %7s %8s %8s %8s %8s %9s %9s %9s %6s %9s\n", "image", "engine", "threads", "load ms",
              "det ms", "cls ms", "rec ms", "total ms", "peak MiB", "+MiB", "boxes", "accuracy");
  for (const Row& r : rows)
    std::printf("%-10s %-18s %7s %8s %8s %8s %8s %9s %9s %9s %6s %8s%%\n", r.image.c_str(), r.engine.c_str(),
                r.threads.c_str(), fmt(r.load_ms).c_str(), fmt(r.det).c_str(), fmt(r.cls).c_str(),
                fmt(r.rec).c_str(), fmt(r.total).c_str(), fmt(r.peak).c_str(), fmt(r.delta).c_str(),
                r.boxes < 0 ? "-" : std::to_string(r.boxes).c_str(), fmt(r.accuracy, "%.1f").c_str());
  std::printf("\npeak MiB: resident peak of the process (onnx) or of the tesseract process; "
              "+MiB: above the resident size before the engine was made.\n");
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
