// The second OCR engine's contract on a stub engine: the box conversion, the
// engine made once, and "not installed" told apart from failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ocr_paddle.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/ocr_stub.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fake = platform::fake;
using ocr::OcrItem;
using ocr_paddle::EngineResult;
using ocr_paddle::Line;

using test::StubEngine;

Line line(std::vector<std::pair<double, double>> box, std::string text, double conf) {
  return Line{std::move(box), std::move(text), conf};
}

class PaddleOcr : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { ocr_paddle::_set_loader_for_tests(nullptr); }
  platform::Image img_ = fake::solid_image(64, 32, 255, 255, 255);
};

TEST_F(PaddleOcr, BoxesComeFromTheCornersTruncatedAfterTheRealDifference) {
  auto engine = std::make_shared<StubEngine>(EngineResult{std::vector<Line>{
      line({{10.7, 5.2}, {20.2, 5.2}, {20.2, 15.9}, {10.7, 15.9}}, "展开全部", 0.93),
      // A tilted box: min/max over all four corners.
      line({{100.9, 52.0}, {160.0, 40.5}, {163.2, 60.1}, {103.0, 71.99}}, "查看更多 >", 0.61),
  }});
  ocr_paddle::Settings seen;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings& s) {
    seen = s;
    return engine;
  });
  std::vector<OcrItem> items = ocr_paddle::ocr_image(img_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (OcrItem{"展开全部", 10, 5, 9, 10, 0.93}));
  EXPECT_EQ(items[1], (OcrItem{"查看更多 >", 100, 40, 62, 31, 0.61}));
  // Created with angle classification, Chinese and the engine's log off;
  // asked with classification on, on the image as given.
  EXPECT_TRUE(seen.use_angle_cls);
  EXPECT_EQ(seen.lang, "ch");
  EXPECT_FALSE(seen.show_log);
  EXPECT_TRUE(engine->last_cls);
  EXPECT_EQ(engine->size, (std::pair<int, int>{64, 32}));
}

TEST_F(PaddleOcr, NothingFoundInEveryShape) {
  for (const EngineResult& r : {EngineResult{}, EngineResult{std::nullopt}, EngineResult{std::vector<Line>{}}}) {
    auto engine = std::make_shared<StubEngine>(r);
    ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
    EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
    EXPECT_EQ(engine->calls, 1);
  }
}

TEST_F(PaddleOcr, ABoxWithoutCornersIsAnError) {
  auto engine = std::make_shared<StubEngine>(EngineResult{std::vector<Line>{line({}, "x", 0.9)}});
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  EXPECT_THROW(ocr_paddle::ocr_image(img_), std::runtime_error);
}

TEST_F(PaddleOcr, OnlyTheFirstEntryIsRead) {
  EngineResult r{std::vector<Line>{line({{1, 1}, {5, 1}, {5, 4}, {1, 4}}, "a", 0.9)},
                 std::vector<Line>{line({{9, 9}, {12, 9}, {12, 12}, {9, 12}}, "b", 0.9)}};
  auto engine = std::make_shared<StubEngine>(r);
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  std::vector<OcrItem> items = ocr_paddle::ocr_image(img_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "a");
}

TEST_F(PaddleOcr, TheEngineIsCreatedOnceEvenByConcurrentFirstCalls) {
  std::atomic<int> created{0};
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) {
    ++created;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow model load
    return std::make_shared<StubEngine>(EngineResult{});
  });
  std::vector<std::shared_ptr<ocr_paddle::Engine>> got(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { got[i] = ocr_paddle::_get_ocr(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(created, 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  // Later recognitions reuse it.
  ocr_paddle::ocr_image(img_);
  ocr_paddle::ocr_image(img_);
  EXPECT_TRUE(ocr_paddle::available());
  EXPECT_EQ(created, 1);
}

TEST_F(PaddleOcr, NotInstalledGivesNothingAndIsLookedForAgainEachTime) {
  int tries = 0;
  bool installed = false;
  auto engine = std::make_shared<StubEngine>(
      EngineResult{std::vector<Line>{line({{0, 0}, {8, 0}, {8, 8}, {0, 8}}, "展开", 0.8)}});
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) -> std::shared_ptr<ocr_paddle::Engine> {
    ++tries;
    if (!installed) throw ocr_paddle::NotInstalled("not here");
    return engine;
  });
  EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
  EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
  EXPECT_FALSE(ocr_paddle::available());
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(ocr_paddle::_get_ocr(), nullptr);
  installed = true;
  EXPECT_EQ(ocr_paddle::ocr_image(img_).size(), 1u);
  EXPECT_EQ(ocr_paddle::ocr_image(img_).size(), 1u);
  EXPECT_EQ(tries, 5);
}

TEST_F(PaddleOcr, OtherLoadFailuresReachTheCallerAndLeaveNoEngine) {
  int tries = 0;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) -> std::shared_ptr<ocr_paddle::Engine> {
    ++tries;
    throw std::runtime_error("model file is corrupt");
  });
  EXPECT_THROW(ocr_paddle::ocr_image(img_), std::runtime_error);
  EXPECT_THROW(ocr_paddle::available(), std::runtime_error);
  EXPECT_EQ(tries, 2);
}

TEST_F(PaddleOcr, RecognitionFailuresReachTheCaller) {
  auto engine = std::make_shared<StubEngine>(EngineResult{});
  engine->fail = true;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  try {
    ocr_paddle::ocr_image(img_);
    ADD_FAILURE() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inference failed");
  }
}

TEST_F(PaddleOcr, TheRealEngineWithoutItsFilesIsNotInstalled) {
  test::TempDir empty;
  auto saved = platform::env("TARVELO_MODELS_DIR");
  platform::set_env("TARVELO_MODELS_DIR", empty.str());
  EXPECT_EQ(ocr_paddle::models_dir(), empty.path());
  EXPECT_THROW(ocr_paddle::create_engine({}), ocr_paddle::NotInstalled);
  EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
  platform::set_env("TARVELO_MODELS_DIR", saved);
}

}  // namespace
}  // namespace tarvelo
