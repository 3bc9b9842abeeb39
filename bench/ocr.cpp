// OCR benchmark: the in-process engine beside Tesseract chi_sim on the same
// pictures and the same cores, in one run.
//
//   build/bench_ocr [--runs N]
//     Draws a 1920x1080 and a 1280x800 job page (and the wide one passed
//     through JPEG), then for 1, 2 and 4 threads reads each in a process of
//     its own: detection, angle and recognition time, the whole reading, the
//     search for the expand button (reading stops at the first box that holds
//     an expand word) and character accuracy. Tesseract reads the same
//     files, as a whole command and, warm, as the extra time of a longer
//     list. Last, the memory of one reading: the resident size before, at
//     the peak, 10 s after it and once the engine was let go. Run it under
//     `taskset -c 0,1` to hold both engines to two cores.
//
//   build/bench_ocr --image FILE [--threads N] [--runs N]
//     Reads any picture (PNG directly, other formats through ImageMagick)
//     and prints the recognised lines in the engine's order, then one last
//     line `total_ms <median of the runs>`.
//
// The models folder is TARVELO_MODELS_DIR or <project>/models.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string without_space(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != '\f') out += c;
  return out;
}

// Character accuracy of what an engine read: each drawn line against the
// read line it matches best, each read line used once (the pairs that agree
// most are taken first; reading order and columns do not count), weighted by
// the drawn line's length. A drawn line that no read line matches counts 0.
double line_accuracy(const std::vector<std::string>& truth, const std::vector<std::string>& read) {
  struct Pair {
    double acc;
    std::size_t t, r;
  };
  std::vector<Pair> pairs;
  for (std::size_t t = 0; t < truth.size(); ++t)
    for (std::size_t r = 0; r < read.size(); ++r) pairs.push_back({test::char_accuracy(truth[t], read[r]), t, r});
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.acc > b.acc; });
  std::vector<double> best(truth.size(), 0);
  std::vector<bool> used_t(truth.size()), used_r(read.size());
  for (const Pair& p : pairs) {
    if (used_t[p.t] || used_r[p.r]) continue;
    best[p.t] = p.acc;
    used_t[p.t] = used_r[p.r] = true;
  }
  double right = 0, total = 0;
  for (std::size_t t = 0; t < truth.size(); ++t) {
    double n = static_cast<double>(test::code_points(truth[t]).size());
    right += best[t] * n;
    total += n;
  }
  return total > 0 ? right / total : 0;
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

std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!without_space(l).empty()) out.push_back(without_space(l));
  return out;
}

std::string fmt(double v, const char* f = "%.0f") {
  if (v < 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

void write_png(const platform::Image& img, const fs::path& p) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&pi, p.c_str(), 0, img.rgb.data(), img.width * 3, nullptr))
    throw std::runtime_error("cannot write " + p.string());
}

// Any picture as 8-bit RGB: PNG directly, anything else through ImageMagick.
platform::Image load_picture(const fs::path& file) {
  try {
    return test::read_png(file.string());
  } catch (const std::exception&) {
  }
  fs::path png = test::scratch_path(".png");
  std::string cmd = "convert " + test::shell_quote(file.string() + "[0]") + " -type TrueColor " +
                    test::shell_quote("png24:" + png.string()) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot read the picture " + file.string());
  platform::Image img = test::read_png(png.string());
  std::error_code ec;
  fs::remove(png, ec);
  return img;
}

const std::vector<std::string>& expand_words() { return test::expand_words(); }
bool holds_expand_word(const std::string& text) {
  for (const std::string& w : expand_words())
    if (text.find(w) != std::string::npos) return true;
  return false;
}

std::vector<std::string> texts_of(const ocr_paddle::EngineResult& r) {
  std::vector<std::string> out;
  if (!r.empty() && r[0])
    for (const auto& l : *r[0]) out.push_back(l.text);
  return out;
}

// ------------------------------------------------------------ one picture, in this process

struct Options {
  std::string image;
  int threads = 0;
  int runs = 5;
  std::string report;  // key value lines for the parent run
  bool memory = false;
};

int read_one(const Options& o) {
  platform::Image img = load_picture(o.image);
  std::map<std::string, double> rep;
  rep["idle_mib"] = proc_status_mib("VmRSS:");

  if (o.memory) {
    // The memory of one reading as the program has it: the engine of the
    // process, loaded by the reading and let go after a minute without one.
    reset_peak();
    auto t0 = Clock::now();
    ocr::OcrResult items = ocr_paddle::ocr_image(img);
    rep["first_ms"] = ms_since(t0);
    rep["peak_mib"] = proc_status_mib("VmHWM:");
    rep["after0_mib"] = proc_status_mib("VmRSS:");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    rep["after10_mib"] = proc_status_mib("VmRSS:");
    auto t1 = Clock::now();
    while (ocr_paddle::loaded() && ms_since(t1) < (ocr_paddle::IDLE_RELEASE_SECONDS + 20) * 1000)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rep["released"] = ocr_paddle::loaded() ? 0 : 1;
    rep["released_s"] = 10 + ms_since(t1) / 1000;
    rep["released_mib"] = proc_status_mib("VmRSS:");

    // The next reading loads it again.
    t0 = Clock::now();
    ocr::OcrResult again = ocr_paddle::ocr_image(img);
    rep["reload_ms"] = ms_since(t0);
    rep["reload_same"] = again == items ? 1 : 0;
    rep["boxes"] = static_cast<double>(items.size());
  } else {
    ocr_paddle::Settings st;
    st.threads = o.threads;
    reset_peak();
    auto t0 = Clock::now();
    std::shared_ptr<ocr_paddle::Engine> engine = ocr_paddle::create_engine(st);
    rep["load_ms"] = ms_since(t0);
    rep["threads"] = ocr_paddle::usable_threads(o.threads);
    std::vector<double> det, cls, rec, total, find;
    ocr_paddle::EngineResult last;
    ocr_paddle::StageTimes times;
    engine->ocr(img, true, &times);  // warm-up
    std::clock_t c0 = std::clock();
    for (int r = 0; r < o.runs; ++r) {
      auto t1 = Clock::now();
      last = engine->ocr(img, true, &times);
      total.push_back(ms_since(t1));
      det.push_back(times.det_ms);
      cls.push_back(times.cls_ms);
      rec.push_back(times.rec_ms);
    }
    rep["cpu_ms"] = (std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC / o.runs;
    // The reader's question: the first box that holds an expand word.
    ocr_paddle::EngineResult found;
    for (int r = 0; r < o.runs; ++r) {
      auto t1 = Clock::now();
      found = engine->ocr_until(img, true, holds_expand_word, &times);
      find.push_back(ms_since(t1));
    }
    std::vector<std::string> all = texts_of(last), part = texts_of(found);
    auto hit = std::find_if(all.begin(), all.end(), holds_expand_word);
    bool same = hit == all.end() ? part == all
                                 : part.size() == static_cast<std::size_t>(hit - all.begin()) + 1 &&
                                       std::equal(part.begin(), part.end(), all.begin());
    rep["det_ms"] = median(det);
    rep["cls_ms"] = median(cls);
    rep["rec_ms"] = median(rec);
    rep["total_ms"] = median(total);
    rep["find_ms"] = median(find);
    rep["find_boxes"] = times.recognised;
    rep["find_same"] = same ? 1 : 0;
    rep["boxes"] = static_cast<double>(all.size());
    rep["peak_mib"] = proc_status_mib("VmHWM:");
    for (const std::string& t : all) std::printf("%s\n", t.c_str());
    std::printf("total_ms %.1f\n", rep["total_ms"]);
  }
  if (!o.report.empty()) {
    std::ofstream f(o.report);
    for (const auto& [k, v] : rep) f << k << " " << v << "\n";
  }
  return 0;
}

// ------------------------------------------------------------ the whole set

struct Shot {
  std::string name;
  std::vector<std::string> truth;  // the drawn lines, without spaces
  fs::path png;
};

std::map<std::string, double> read_report(const fs::path& p) {
  std::map<std::string, double> out;
  std::ifstream f(p);
  std::string k;
  double v;
  while (f >> k >> v) out[k] = v;
  return out;
}

// Runs this program on one picture; its recognised lines and its report.
std::pair<std::vector<std::string>, std::map<std::string, double>> child(const std::string& self, const Shot& s,
                                                                         const std::string& extra,
                                                                         const fs::path& tmp) {
  fs::path rep = tmp / "report.txt";
  std::error_code ec;
  fs::remove(rep, ec);
  std::string cmd = test::shell_quote(self) + " --image " + test::shell_quote(s.png.string()) + " --report " +
                    test::shell_quote(rep.string()) + " " + extra;
  std::string out = run_capture(cmd);
  std::vector<std::string> lines;
  for (const std::string& l : nonblank_lines(out))
    if (l.rfind("total_ms", 0) != 0) lines.push_back(l);
  return {lines, read_report(rep)};
}

int read_set(const std::string& self, int runs) {
  if (auto why = test::text_images_unavailable()) {
    std::fprintf(stderr, "cannot draw the test pictures: %s\n", why->c_str());
    return 1;
  }
  const int cores = platform::usable_cores();
  std::printf("models: %s; %d usable cores; %d runs each (median)\n", ocr_paddle::models_dir().c_str(), cores, runs);

  fs::path tmp = fs::temp_directory_path() / ("tarvelo-bench-ocr-" + std::to_string(std::random_device{}()));
  fs::create_directories(tmp);

  std::vector<Shot> shots;
  for (auto [w, h, jpeg] : {std::tuple{1920, 1080, 0}, std::tuple{1280, 800, 0}, std::tuple{1920, 1080, 50}}) {
    auto lines = test::job_page_lines(w);
    // A second column on the wide screen, so it holds more text.
    if (w >= 1920)
      for (auto l : test::job_page_lines(900)) {
        l.x += 980;
        l.y += 380;
        if (l.x + 600 < w && l.y < h - 20) lines.push_back(l);
      }
    test::RenderOptions ro;
    ro.jpeg_quality = jpeg;
    Shot s;
    s.name = std::to_string(w) + "x" + std::to_string(h) + (jpeg ? " q" + std::to_string(jpeg) : "");
    for (const auto& l : lines) s.truth.push_back(without_space(l.text));
    s.png = tmp / ("shot" + std::to_string(shots.size()) + ".png");
    write_png(test::render_text(w, h, lines, ro), s.png);
    shots.push_back(std::move(s));
  }

  const bool have_tesseract = std::system("command -v tesseract >/dev/null 2>&1") == 0;
  if (!have_tesseract) std::printf("tesseract is not installed: no comparison\n");

  struct Row {
    std::string image, engine, threads;
    std::map<std::string, double> r;
    double accuracy = -1;
  };
  std::vector<Row> rows;
  std::map<std::string, double> ours_2, tess_cold, tess_warm;
  double right = 0, chars = 0;
  for (const Shot& s : shots) {
    for (int threads : {1, 2, 4}) {
      auto [lines, rep] = child(self, s, "--threads " + std::to_string(threads) + " --runs " + std::to_string(runs), tmp);
      if (rep.empty()) {
        std::fprintf(stderr, "the engine did not run on %s (models missing? run scripts/fetch-models)\n",
                     s.name.c_str());
        return 1;
      }
      Row row{s.name, "onnx PP-OCRv4", std::to_string(threads) + (rep["threads"] != threads ? "->" + fmt(rep["threads"]) : ""), rep};
      row.accuracy = line_accuracy(s.truth, lines) * 100;
      if (threads == 2) {
        ours_2[s.name] = rep["total_ms"];
        double n = 0;
        for (const auto& t : s.truth) n += static_cast<double>(test::code_points(t).size());
        right += row.accuracy / 100 * n;
        chars += n;
      }
      rows.push_back(row);
    }
    if (!have_tesseract) continue;
    // Tesseract as a whole command (start, model load, reading) ...
    std::vector<double> total;
    std::string text;
    for (int r = 0; r < runs; ++r) {
      auto t0 = Clock::now();
      text = run_capture("tesseract " + test::shell_quote(s.png.string()) + " - -l chi_sim 2>/dev/null");
      total.push_back(ms_since(t0));
    }
    // ... and warm: the extra time of reading the picture `runs` more times
    // in one process.
    auto list = [&](int n, const fs::path& file) {
      std::ofstream f(file);
      for (int i = 0; i < n; ++i) f << s.png.string() << "\n";
    };
    list(1, tmp / "one.txt");
    list(runs + 1, tmp / "many.txt");
    std::vector<double> warm;
    for (int r = 0; r < 3; ++r) {
      auto t0 = Clock::now();
      run_capture("tesseract " + test::shell_quote((tmp / "one.txt").string()) + " - -l chi_sim >/dev/null 2>&1");
      double one = ms_since(t0);
      t0 = Clock::now();
      run_capture("tesseract " + test::shell_quote((tmp / "many.txt").string()) + " - -l chi_sim >/dev/null 2>&1");
      warm.push_back((ms_since(t0) - one) / runs);
    }
    Row row{s.name, "tesseract chi_sim", "auto", {}};
    row.r["total_ms"] = median(total);
    row.r["warm_ms"] = median(warm);
    row.accuracy = line_accuracy(s.truth, nonblank_lines(text)) * 100;
    tess_cold[s.name] = row.r["total_ms"];
    tess_warm[s.name] = row.r["warm_ms"];
    rows.push_back(row);
  }

  auto get = [](const Row& r, const char* k) {
    auto it = r.r.find(k);
    return it == r.r.end() ? -1.0 : it->second;
  };
  std::printf("\n%-14s %-18s %7s %8s %7s %7s %7s %9s %8s %6s %6s %9s %9s\n", "image", "engine", "threads", "load ms",
              "det ms", "cls ms", "rec ms", "total ms", "find ms", "found", "boxes", "peak MiB", "accuracy");
  for (const Row& r : rows) {
    std::string found = get(r, "find_same") < 0 ? "-" : (get(r, "find_same") > 0 ? "same" : "DIFF") +
                                                            std::string("@") + fmt(get(r, "find_boxes"));
    double total = r.engine.rfind("tess", 0) == 0 ? get(r, "total_ms") : get(r, "total_ms");
    std::printf("%-14s %-18s %7s %8s %7s %7s %7s %9s %8s %6s %6s %9s %8s%%\n", r.image.c_str(), r.engine.c_str(),
                r.threads.c_str(), fmt(get(r, "load_ms")).c_str(), fmt(get(r, "det_ms")).c_str(),
                fmt(get(r, "cls_ms")).c_str(), fmt(get(r, "rec_ms")).c_str(), fmt(total).c_str(),
                fmt(get(r, "find_ms")).c_str(), found.c_str(), fmt(get(r, "boxes")).c_str(),
                fmt(get(r, "peak_mib")).c_str(), fmt(r.accuracy, "%.1f").c_str());
    if (r.engine.rfind("tess", 0) == 0)
      std::printf("%-14s %-18s %7s %8s %7s %7s %7s %9s   (warm: the extra time of one more picture in a list)\n", "",
                  "  warm", "", "", "", "", "", fmt(get(r, "warm_ms")).c_str());
  }
  std::printf("\nfind ms: reading until the first box that holds an expand word; found: the same box as in the "
              "whole reading, @ boxes read.\n");
  std::printf("character accuracy over the set (2 threads): %.1f%%\n", chars > 0 ? right / chars * 100 : 0);
  if (have_tesseract)
    for (const Shot& s : shots)
      std::printf("%-14s 2 threads: %s ms; Tesseract %s ms (warm %s ms): %.2fx the command, %.2fx warm\n",
                  s.name.c_str(), fmt(ours_2[s.name]).c_str(), fmt(tess_cold[s.name]).c_str(),
                  fmt(tess_warm[s.name]).c_str(), tess_cold[s.name] / ours_2[s.name],
                  tess_warm[s.name] / ours_2[s.name]);

  // Memory of one reading of the wide page through the engine of the process.
  std::printf("\nmemory of one reading (%s, the engine as the program keeps it; waits for it to be let go)...\n",
              shots[0].name.c_str());
  std::fflush(stdout);
  auto [mlines, m] = child(self, shots[0], "--memory", tmp);
  if (!m.empty()) {
    double idle = m["idle_mib"];
    std::printf("resident MiB: idle %.1f, peak %.1f, right after %.1f, 10 s after %.1f (%.2fx idle), "
                "after the engine was let go (%.0f s) %.1f (%.2fx idle)\n",
                idle, m["peak_mib"], m["after0_mib"], m["after10_mib"], m["after10_mib"] / idle, m["released_s"],
                m["released_mib"], m["released_mib"] / idle);
    std::printf("first reading with the load: %.0f ms; after the release the next reading loaded it again in "
                "%.0f ms, %s answer\n",
                m["first_ms"], m["reload_ms"], m["reload_same"] > 0 ? "the same" : "ANOTHER");
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the table's lines as they come, even into a file
  Options o;
  bool set_runs = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--runs") o.runs = std::max(1, std::atoi(value().c_str())), set_runs = true;
    else if (a == "--threads") o.threads = std::max(0, std::atoi(value().c_str()));
    else if (a == "--image") o.image = value();
    else if (a == "--report") o.report = value();
    else if (a == "--memory") o.memory = true;
    else {
      std::fprintf(stderr, "usage: %s [--runs N] | --image FILE [--threads N] [--runs N]\n", argv[0]);
      return 2;
    }
  }
  if (!platform::env("TARVELO_MODELS_DIR"))
    platform::set_env("TARVELO_MODELS_DIR", (fs::path(TARVELO_SOURCE_DIR) / "models").string());
  try {
    if (!o.image.empty()) return read_one(o);
    return read_set(platform::executable_path(), set_runs ? o.runs : 3);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
