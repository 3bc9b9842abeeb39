// The second OCR engine's contract on a stub engine: the box conversion, the
// engine made once and let go when idle, questions that end a recognition
// early, and "not installed" told apart from failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// Builds one engine line from corner points, text and confidence. The corners are a list of free
// length, so a test can also hand over a box that has none.
Line line(std::vector<std::pair<double, double>> box, std::string text, double conf) {
  return Line{std::move(box), std::move(text), conf};
}

// The loader and the idle period belong to ocr_paddle, not to the fixture, and outlive a test.
// TearDown puts both back, since the loaders set below capture locals of their test by reference
// and must not be called after it has ended.
class PaddleOcr : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override {
    ocr_paddle::_set_loader_for_tests(nullptr);
    ocr_paddle::_set_idle_release_for_tests(-1);
  }
  platform::Image img_ = fake::solid_image(64, 32, 255, 255, 255);
};

// The expected items hold text, left, top, width, height and confidence. The size is the
// difference of the real corners, cut to a whole number afterwards; cutting the corners first
// would give other widths.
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
  // Width: 20.2 - 10.7 = 9.5, cut to 9, where the cut corners would give 20 - 10 = 10. Height:
  // 15.9 - 5.2 = 10.7, cut to 10.
  EXPECT_EQ(items[0], (OcrItem{"展开全部", 10, 5, 9, 10, 0.93}));
  // Left is the smallest x, 100.9, and top the smallest y, 40.5, which come from different
  // corners. Width: 163.2 - 100.9 = 62.3, cut to 62; height: 71.99 - 40.5 = 31.49, cut to 31.
  EXPECT_EQ(items[1], (OcrItem{"查看更多 >", 100, 40, 62, 31, 0.61}));
  // Created with angle classification, Chinese and the engine's log off;
  // asked with classification on, on the image as given.
  EXPECT_TRUE(seen.use_angle_cls);
  EXPECT_EQ(seen.lang, "ch");
  EXPECT_FALSE(seen.show_log);
  EXPECT_TRUE(engine->last_cls);
  EXPECT_EQ(engine->size, (std::pair<int, int>{64, 32}));
}

// The shapes are no entry, one entry without a value, and one entry with an empty list. The count
// of 1 on a new stub in each round also shows that setting a loader drops the engine kept from the
// round before.
TEST_F(PaddleOcr, NothingFoundInEveryShape) {
  for (const EngineResult& r : {EngineResult{}, EngineResult{std::nullopt}, EngineResult{std::vector<Line>{}}}) {
    auto engine = std::make_shared<StubEngine>(r);
    ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
    EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
    EXPECT_EQ(engine->calls, 1);
  }
}

TEST_F(PaddleOcr, ABoxWithoutCornersIsAnError) {
  // Text and confidence are ordinary, so the empty corner list alone causes the error: there is no
  // smallest or largest corner to take.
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

// The load takes 50 ms so that the other threads arrive while the first is still creating the
// engine; a plain "is it there yet" test without a lock would then create several.
TEST_F(PaddleOcr, TheEngineIsCreatedOnceEvenByConcurrentFirstCalls) {
  std::atomic<int> created{0};
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) {
    ++created;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow model load
    return std::make_shared<StubEngine>(EngineResult{});
  });
  // Sized before the threads start: each thread writes its own slot and the vector never grows, so
  // the slots need no lock.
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

// A missing engine is an empty result, not an error, and the miss is not remembered. Two
// recognitions and one available() make 3 tries, _get_ocr() the 4th, the first recognition after
// the install the 5th; the last one reuses the engine.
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
  // The return type must be written out: a body that only throws would be deduced as void, which
  // does not fit the loader's signature.
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) -> std::shared_ptr<ocr_paddle::Engine> {
    ++tries;
    throw std::runtime_error("model file is corrupt");
  });
  EXPECT_THROW(ocr_paddle::ocr_image(img_), std::runtime_error);
  // available() answers false for NotInstalled alone; another load error passes through it too.
  // The second try shows that the failed load left nothing behind to reuse.
  EXPECT_THROW(ocr_paddle::available(), std::runtime_error);
  EXPECT_EQ(tries, 2);
}

TEST_F(PaddleOcr, RecognitionFailuresReachTheCaller) {
  auto engine = std::make_shared<StubEngine>(EngineResult{});
  engine->fail = true;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  // Caught by hand instead of with EXPECT_THROW, because the engine's own message must arrive
  // unchanged.
  try {
    ocr_paddle::ocr_image(img_);
    ADD_FAILURE() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inference failed");
  }
}

TEST_F(PaddleOcr, AQuestionEndsTheListAtTheFirstBoxThatAnswersIt) {
  auto box = [](int x) { return std::vector<std::pair<double, double>>{{x + 0.0, 0}, {x + 9.0, 0}, {x + 9.0, 9}, {x + 0.0, 9}}; };
  auto engine = std::make_shared<StubEngine>(EngineResult{std::vector<Line>{
      line(box(0), "职位描述", 0.9), line(box(20), "查看更多职位", 0.9), line(box(40), "展开", 0.9)}});
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  std::vector<std::string> asked;
  // The word is captured by value since the returned question outlives this call's parameter; the
  // list of texts asked is shared by reference.
  auto holds = [&](const std::string& word) {
    return [&asked, word](const std::string& text) {
      asked.push_back(text);
      return text.find(word) != std::string::npos;
    };
  };
  std::vector<OcrItem> all = ocr_paddle::ocr_image(img_);
  ASSERT_EQ(all.size(), 3u);
  // The boxes up to the answer, the same as in the whole list.
  std::vector<OcrItem> part = ocr_paddle::ocr_image(img_, holds("查看更多"));
  // The box that answers the question is still part of the list, and the third box is not even
  // asked about.
  EXPECT_EQ(part, std::vector<OcrItem>(all.begin(), all.begin() + 2));
  EXPECT_EQ(asked, (std::vector<std::string>{"职位描述", "查看更多职位"}));
  // No box answers it: everything.
  EXPECT_EQ(ocr_paddle::ocr_image(img_, holds("查看详情")), all);
  EXPECT_EQ(ocr_paddle::ocr_image(img_, nullptr), all);
}

TEST_F(PaddleOcr, ThreadsNeverOutnumberTheUsableCores) {
  struct Case {
    int cores, requested, want;
  };
  // A request of 0 takes the default, 4 or the number of cores if that is lower: 8 cores give 4, 2
  // cores give 2. Another request is kept up to the number of cores: 6 of 8 stays 6, 9 of 8
  // becomes 8.
  for (const Case& c : std::vector<Case>{
           {2, 0, 2}, {2, 1, 1}, {2, 2, 2}, {2, 4, 2}, {2, 16, 2}, {1, 0, 1}, {1, 3, 1}, {8, 0, 4}, {8, 6, 6}, {8, 9, 8}}) {
    fake::set_usable_cores(c.cores);
    EXPECT_EQ(ocr_paddle::usable_threads(c.requested), c.want) << c.cores << " cores, " << c.requested << " asked";
  }
}

// Waits (in real time, briefly) until `done` holds; false after 5 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

TEST_F(PaddleOcr, AnIdleEngineIsLetGoAndTheNextRecognitionLoadsItAgain) {
  int created = 0;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) {
    ++created;
    return std::make_shared<StubEngine>(
        EngineResult{std::vector<Line>{line({{0, 0}, {8, 0}, {8, 8}, {0, 8}}, "展开", 0.8)}});
  });
  std::vector<bool> notices;
  auto on_load = [&](bool loading) { notices.push_back(loading); };
  EXPECT_FALSE(ocr_paddle::loaded());
  EXPECT_EQ(ocr_paddle::ocr_image(img_, nullptr, on_load).size(), 1u);
  // The notice comes as a pair around the load: true when it starts, false when it is over.
  EXPECT_EQ(notices, (std::vector<bool>{true, false}));
  EXPECT_TRUE(ocr_paddle::loaded());
  // Kept for the next recognition: no load, no notice.
  EXPECT_EQ(ocr_paddle::ocr_image(img_, nullptr, on_load).size(), 1u);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(notices.size(), 2u);

  // Without recognitions it is let go, and the freed memory handed back.
  const int releases = fake::memory_releases();
  ocr_paddle::_set_idle_release_for_tests(0.02);
  ASSERT_TRUE(eventually([] { return !ocr_paddle::loaded(); }));
  // Polled as well, because the memory may be handed back a moment after loaded() has turned
  // false.
  EXPECT_TRUE(eventually([&] { return fake::memory_releases() > releases; }));
  EXPECT_EQ(ocr_paddle::ocr_image(img_, nullptr, on_load).size(), 1u);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(notices, (std::vector<bool>{true, false, true, false}));
}

TEST_F(PaddleOcr, AnEngineIsNotLetGoWhileARecognitionRunsOrSoonAfter) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go_on = false;
  auto engine = std::make_shared<StubEngine>(EngineResult{});
  // Parks the recognition inside the engine until the test sets go_on, so the idle period can pass
  // several times while it runs.
  engine->hold = [&] {
    std::unique_lock<std::mutex> lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go_on; });
  };
  std::weak_ptr<ocr_paddle::Engine> seen = engine;
  ocr_paddle::_set_loader_for_tests([&](const ocr_paddle::Settings&) { return engine; });
  ocr_paddle::_set_idle_release_for_tests(0.01);
  std::thread t([&] { ocr_paddle::ocr_image(img_); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Without this wait the sleep below could pass before the recognition has reached the engine,
    // and would prove nothing.
    cv.wait(lk, [&] { return inside; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ten idle periods
  EXPECT_TRUE(ocr_paddle::loaded());
  {
    std::lock_guard<std::mutex> lk(mu);
    go_on = true;
  }
  cv.notify_all();
  t.join();
  // The loader captured this variable by reference and holds no engine of its own. After the reset
  // the weak pointer can expire as soon as ocr_paddle lets its engine go.
  engine.reset();
  // Once it has ended, the idle period runs from the end.
  ASSERT_TRUE(eventually([] { return !ocr_paddle::loaded(); }));
  EXPECT_TRUE(eventually([&] { return seen.expired(); }));  // nothing else holds it

  // The default keeps it a minute.
  engine = std::make_shared<StubEngine>(EngineResult{});
  // The loader now hands out the new stub. 50 ms would be five of the short idle periods set
  // above, so an engine still loaded afterwards shows that -1 brought the default back.
  ocr_paddle::_set_idle_release_for_tests(-1);
  ocr_paddle::ocr_image(img_);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(ocr_paddle::loaded());
  EXPECT_EQ(ocr_paddle::IDLE_RELEASE_SECONDS, 60);
}

TEST_F(PaddleOcr, TheRealEngineWithoutItsFilesIsNotInstalled) {
  test::TempDir empty;
  // Kept as an optional so that a variable that was unset is unset again at the end. The checks
  // between are EXPECT, not ASSERT, so a failed one does not skip that step.
  auto saved = platform::env("TARVELO_MODELS_DIR");
  platform::set_env("TARVELO_MODELS_DIR", empty.str());
  EXPECT_EQ(ocr_paddle::models_dir(), empty.path());
  EXPECT_THROW(ocr_paddle::create_engine({}), ocr_paddle::NotInstalled);
  EXPECT_TRUE(ocr_paddle::ocr_image(img_).empty());
  platform::set_env("TARVELO_MODELS_DIR", saved);
}

}  // namespace
}  // namespace tarvelo
