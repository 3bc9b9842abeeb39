// The real OCR engine (ONNX Runtime + the text models) on screenshots drawn
// with known text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/ocr_paddle.h"
#include "platform/platform.h"
#include "tests/support/program.h"
#include "tests/support/text_image.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using ocr::OcrItem;
using test::InkBox;
using test::TextLine;

fs::path models_folder() { return fs::path(test::source_dir()) / "models"; }

// The engine runs inside the test process, so it is steered by this process's environment. An
// engine loaded by one test may still be there for the next; tests that need a fresh start call
// _set_loader_for_tests(nullptr).
class OcrEngine : public ::testing::Test {
 protected:
  // Without the fonts or the models the tests are skipped, not failed. The app folder is an empty
  // temporary one, so the models folder has to be named separately.
  void SetUp() override {
    if (auto why = test::text_images_unavailable()) GTEST_SKIP() << *why;
    if (!fs::exists(models_folder() / "onnxruntime" / "linux-x64" / "libonnxruntime.so"))
      GTEST_SKIP() << "OCR runtime and models missing in " << models_folder() << ": run scripts/fetch-models";
    platform::set_env("TARVELO_APP_DIR", app_dir_.str());
    platform::set_env("TARVELO_MODELS_DIR", models_folder().string());
  }
  // gtest runs this after a skipped SetUp too, when neither variable was set by it.
  void TearDown() override {
    platform::set_env("TARVELO_MODELS_DIR", std::nullopt);
    platform::set_env("TARVELO_APP_DIR", std::nullopt);
  }
  test::TempDir app_dir_;
};

// True if the box reaches around the ink, falling short by at most slack pixels on each side. With
// ink from x 100 to 160, a box from 102 to 158 passes and one starting at 103 does not. A box that
// is too large also passes.
bool covers(const OcrItem& it, const InkBox& b, int slack = 2) {
  return it.x <= b.x + slack && it.y <= b.y + slack && it.x + it.w >= b.x + b.w - slack &&
         it.y + it.h >= b.y + b.h - slack;
}

// The share of the ink that lies in the box, from 0 to 1: a box over the right half of the ink
// gives 0.5. It is divided by the ink's area, so a box much larger than the line can still reach
// 1. The ink must not be empty, which check_page asserts first.
double overlap(const OcrItem& it, const InkBox& b) {
  int x0 = std::max(it.x, b.x), y0 = std::max(it.y, b.y);
  int x1 = std::min(it.x + it.w, b.x + b.w), y1 = std::min(it.y + it.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return 0;
  return static_cast<double>(x1 - x0) * (y1 - y0) / (static_cast<double>(b.w) * b.h);
}

// Recognises the drawn page and checks every line against what was drawn.
void check_page(int width, int height, const test::RenderOptions& opts, double min_accuracy) {
  std::vector<TextLine> lines = test::job_page_lines(width);
  platform::Image img = test::render_text(width, height, lines, opts);
  std::vector<OcrItem> items = ocr_paddle::ocr_image(img);
  ASSERT_FALSE(items.empty());

  std::size_t chars = 0;
  double right = 0;
  for (const TextLine& l : lines) {
    InkBox ink = test::line_ink_box(width, height, l);
    ASSERT_FALSE(ink.empty()) << l.text;
    // The line is matched to the box that covers most of its ink, not by position in the list. A
    // box without overlap is never chosen, and of equal ones the first stays.
    const OcrItem* best = nullptr;
    double best_overlap = 0;
    for (const OcrItem& it : items) {
      double o = overlap(it, ink);
      if (o > best_overlap) best_overlap = o, best = &it;
    }
    // Counted in code points, since a Chinese character takes three bytes in UTF-8.
    std::size_t n = test::code_points(l.text).size();
    chars += n;
    // A line that no box touches counts as read empty, so its characters still weigh in the total.
    std::string got = best ? best->text : "";
    double acc = test::char_accuracy(l.text, got);
    // Weighted by length: a 2-character line read at 0.5 and an 18-character line read fully give
    // 19/20 = 0.95, not the plain mean of 0.75.
    right += acc * static_cast<double>(n);
    if (acc < 1.0) std::printf("[ocr]   drawn \"%s\" (%dpx), read \"%s\"\n", l.text.c_str(), l.size, got.c_str());
    // Expand words have stricter rules than the overall accuracy: each must be found whole within
    // a box that covers its ink, so one misread word fails the test even on an otherwise perfect
    // page.
    bool is_expand_word =
        std::find(test::expand_words().begin(), test::expand_words().end(), l.text) != test::expand_words().end();
    if (is_expand_word) {
      ASSERT_NE(best, nullptr) << "no box over " << l.text;
      EXPECT_NE(best->text.find(l.text), std::string::npos) << "box over " << l.text << " reads " << best->text;
      EXPECT_TRUE(covers(*best, ink)) << l.text << ": box " << best->x << "," << best->y << " " << best->w << "x"
                                      << best->h << " ink " << ink.x << "," << ink.y << " " << ink.w << "x" << ink.h;
      EXPECT_GT(best->confidence, 0.5);
      EXPECT_LE(best->confidence, 1.0);
    }
  }
  double accuracy = right / static_cast<double>(chars);
  std::printf("[ocr] %dx%d%s: %zu boxes, character accuracy %.1f%% over %zu characters\n", width, height,
              opts.jpeg_quality ? (" JPEG q" + std::to_string(opts.jpeg_quality)).c_str() : "", items.size(),
              accuracy * 100, chars);
  EXPECT_GE(accuracy, min_accuracy);
}

TEST_F(OcrEngine, FindsEveryExpandWordInABoxThatCoversIt) {
  check_page(1280, 800, {}, 0.97);
}

TEST_F(OcrEngine, ReadsAFullHdScreenshot) { check_page(1920, 1080, {}, 0.97); }

// Strong JPEG compression blurs the strokes, so 0.9 is enough here where the clean pages need
// 0.97.
TEST_F(OcrEngine, ReadsCompressedText) {
  test::RenderOptions o;
  o.jpeg_quality = 35;
  check_page(1280, 800, o, 0.9);
}

// The whole picture is turned by 180 degrees, so the text is only readable if the engine turns the
// line back before recognising it. The exact count of one box also rules out a line split in two.
TEST_F(OcrEngine, TurnsUpsideDownLines) {
  const std::string text = "岗位职责：负责核心交易系统的设计与开发";
  test::RenderOptions o;
  o.rotate180 = true;
  platform::Image img = test::render_text(700, 120, {{text, 24, 30, 70}}, o);
  std::vector<OcrItem> items = ocr_paddle::ocr_image(img);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_GE(test::char_accuracy(text, items[0].text), 0.95) << items[0].text;
}

TEST_F(OcrEngine, BlankScreenGivesNothing) {
  platform::Image img = test::render_text(640, 400, {});
  EXPECT_TRUE(ocr_paddle::ocr_image(img).empty());
}

// Four threads ask for the engine at once and must all get the same object.
TEST_F(OcrEngine, CreatedOnceAndSharedAcrossThreads) {
  ocr_paddle::_set_loader_for_tests(nullptr);  // forget any engine of an earlier test
  // Sized beforehand, so each thread writes to its own element and no lock is needed; the results
  // are read only after the joins.
  std::vector<std::shared_ptr<ocr_paddle::Engine>> got(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = ocr_paddle::_get_ocr(); });
  for (auto& t : ts) t.join();
  ASSERT_NE(got[0], nullptr);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  // Recognitions at the same time on the one engine give the same answer.
  platform::Image img = test::render_text(600, 100, {{"查看全部", 20, 20, 60}});
  std::vector<std::vector<OcrItem>> res(3);
  ts.clear();
  for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { res[i] = ocr_paddle::ocr_image(img); });
  for (auto& t : ts) t.join();
  ASSERT_EQ(res[0].size(), 1u);
  EXPECT_EQ(res[0][0].text, "查看全部");
  EXPECT_EQ(res[1], res[0]);
  EXPECT_EQ(res[2], res[0]);
}

// ocr_until stops at the first line that satisfies the question. Its result must be exactly the
// beginning of the full reading, up to and including that line.
TEST_F(OcrEngine, AQuestionStopsAtTheSameBoxAsTheWholeReading) {
  // Two columns, so that the answers lie at different depths of the list.
  std::vector<TextLine> lines = test::job_page_lines(1920);
  for (TextLine l : test::job_page_lines(900)) {
    // The second column is laid out for a width of 900, then moved right by 980 and down by 380.
    // Lines that would start at 1060 or below are left out, as the picture is 1080 high.
    l.x += 980;
    l.y += 380;
    if (l.y < 1060) lines.push_back(l);
  }
  platform::Image img = test::render_text(1920, 1080, lines);
  std::shared_ptr<ocr_paddle::Engine> engine = ocr_paddle::_get_ocr();
  ASSERT_NE(engine, nullptr);
  ocr_paddle::StageTimes times;
  ocr_paddle::EngineResult whole = engine->ocr(img, true, &times);
  ASSERT_TRUE(whole.size() == 1 && whole[0]);
  const std::vector<ocr_paddle::Line>& all = *whole[0];
  // Copied now, because times is handed to each ocr_until call below.
  const int boxes = times.boxes;
  ASSERT_GT(boxes, 20);
  EXPECT_EQ(times.recognised, boxes);
  std::vector<std::string> questions = test::expand_words();
  // A text that is not on the page: nothing stops the reading, so all lines must come back.
  questions.push_back("没有这样的字");
  for (const std::string& word : questions) {
    auto holds = [&](const std::string& text) { return text.find(word) != std::string::npos; };
    ocr_paddle::EngineResult part = engine->ocr_until(img, true, holds, &times);
    ASSERT_TRUE(part.size() == 1 && part[0]) << word;
    auto hit = std::find_if(all.begin(), all.end(), [&](const ocr_paddle::Line& l) { return holds(l.text); });
    // The hit itself is included: a first match at index 4 means 5 lines.
    const std::size_t want = hit == all.end() ? all.size() : static_cast<std::size_t>(hit - all.begin()) + 1;
    ASSERT_EQ(part[0]->size(), want) << word;
    for (std::size_t i = 0; i < want; ++i) {  // the very same lines: text, corners and confidence
      EXPECT_EQ((*part[0])[i].text, all[i].text) << word << " line " << i;
      EXPECT_EQ((*part[0])[i].box, all[i].box) << word << " line " << i;
      EXPECT_EQ((*part[0])[i].confidence, all[i].confidence) << word << " line " << i;
    }
    // A saving is only demanded when the answer lies in the first half of the list; further down,
    // reading every box is accepted.
    if (hit != all.end() && want < all.size() / 2) {
      EXPECT_LT(times.recognised, boxes) << word << ": read everything for an answer near the top";
    }
  }
}

TEST_F(OcrEngine, AnIdleEngineIsLetGoAndLoadedAgainWithTheSameResults) {
  ocr_paddle::_set_loader_for_tests(nullptr);
  platform::Image img = test::render_text(700, 160, {{"查看全部", 20, 30, 50}, {"公司福利：五险一金、带薪年假", 18, 30, 110}});
  std::vector<OcrItem> first = ocr_paddle::ocr_image(img);
  ASSERT_EQ(first.size(), 2u);
  // A weak_ptr watches the engine without keeping it alive. A shared_ptr held here would stop
  // expired() from ever becoming true.
  std::weak_ptr<ocr_paddle::Engine> was = ocr_paddle::_get_ocr();
  ocr_paddle::_set_idle_release_for_tests(0.05);
  // Waits up to 1000 times 10 ms, about 10 seconds, and goes on as soon as the engine is released.
  for (int i = 0; i < 1000 && ocr_paddle::loaded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ocr_paddle::loaded());
  // Replaces the 0.05 setting before the engine is loaded again below.
  ocr_paddle::_set_idle_release_for_tests(-1);
  EXPECT_TRUE(was.expired());
  int notices = 0;
  // This call has to load the engine again, and the callback is told of it twice.
  std::vector<OcrItem> again = ocr_paddle::ocr_image(img, nullptr, [&](bool) { ++notices; });
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(again, first);
}

TEST_F(OcrEngine, MissingModelsMeanNotInstalledAndAreLookedForAgain) {
  test::TempDir empty;
  ocr_paddle::_set_loader_for_tests(nullptr);
  platform::set_env("TARVELO_MODELS_DIR", empty.str());
  platform::Image img = test::render_text(400, 100, {{"展开", 20, 20, 60}});
  // ocr_image answers with an empty list when the models are missing, while create_engine, called
  // directly, throws NotInstalled.
  EXPECT_TRUE(ocr_paddle::ocr_image(img).empty());
  EXPECT_FALSE(ocr_paddle::available());
  EXPECT_THROW(ocr_paddle::create_engine({}), ocr_paddle::NotInstalled);
  // Once the files are there, the next call finds them.
  platform::set_env("TARVELO_MODELS_DIR", models_folder().string());
  // The loader is not reset in between, so this passes only if the earlier absence was not
  // remembered.
  std::vector<OcrItem> items = ocr_paddle::ocr_image(img);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "展开");
}

// A file that is present but unusable must surface as an error that names it. Treated as absence,
// it would give an empty result, just like a blank screen.
TEST_F(OcrEngine, ABrokenRuntimeIsAFailureNotAbsence) {
  // Every file present, but the runtime library is not a library.
  test::TempDir dir;
  for (const auto& e : fs::directory_iterator(models_folder()))
    if (e.is_regular_file()) fs::copy_file(e.path(), dir.path() / e.path().filename());
  fs::create_directories(dir.path() / "onnxruntime" / "linux-x64");
  {
    std::FILE* f = std::fopen((dir.path() / "onnxruntime" / "linux-x64" / "libonnxruntime.so").c_str(), "w");
    std::fputs("not a library", f);
    std::fclose(f);
  }
  ocr_paddle::_set_loader_for_tests(nullptr);
  platform::set_env("TARVELO_MODELS_DIR", dir.str());
  platform::Image img = test::render_text(400, 100, {{"展开", 20, 20, 60}});
  try {
    ocr_paddle::ocr_image(img);
    ADD_FAILURE() << "a broken runtime must raise";
  } catch (const ocr_paddle::NotInstalled& e) {
    ADD_FAILURE() << "taken for absence: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("libonnxruntime.so"), std::string::npos) << e.what();
  }
  platform::set_env("TARVELO_MODELS_DIR", models_folder().string());
}

}  // namespace
}  // namespace tarvelo
