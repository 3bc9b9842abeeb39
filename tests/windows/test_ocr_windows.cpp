// The real OCR engine on Windows: ONNX Runtime's onnxruntime.dll loaded by
// path, the text models, on a picture of the expand words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/ocr_paddle.h"
#include "lib/files.h"
#include "platform/platform.h"
#include "tests/support/fixtures.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

// A binary PPM (P6, 8 bits): the fixture's format, which needs no library.
platform::Image read_ppm(const fs::path& p) {
  const std::string bytes = files::read_file(p);
  std::istringstream in(bytes);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) throw std::runtime_error("not an 8-bit PPM: " + files::path_to_utf8(p));
  const std::size_t start = static_cast<std::size_t>(in.tellg()) + 1;  // one white space after the header
  platform::Image img;
  img.width = w;
  img.height = h;
  img.rgb.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  if (img.rgb.size() != static_cast<std::size_t>(w) * h * 3) throw std::runtime_error("a PPM cut short: " + files::path_to_utf8(p));
  return img;
}

TEST(OcrOnWindows, TheExpandWordsAreFoundThroughTheRuntimeDll) {
  const fs::path models = files::path_from_utf8(test::source_dir()) / "models";
  if (!fs::exists(models / "onnxruntime" / "windows-x64" / "onnxruntime.dll"))
    GTEST_SKIP() << "OCR runtime and models missing in " << files::path_to_utf8(models) << ": run scripts/fetch-models";
  test::TempDir app;
  test::ScopedEnv env;
  env.set("TARVELO_APP_DIR", files::path_to_utf8(app.path()));
  env.set("TARVELO_MODELS_DIR", files::path_to_utf8(models));
  ASSERT_TRUE(ocr_paddle::available()) << "the engine did not load from " << files::path_to_utf8(models);

  const platform::Image img = read_ppm(test::data_path("ocr/expand-words.ppm"));
  const std::vector<ocr::OcrItem> items = ocr_paddle::ocr_image(img);
  std::vector<std::string> texts;
  for (const auto& it : items) texts.push_back(it.text);
  const std::vector<std::string> words = {"查看全部", "展开", "查看更多", "展开全部", "展开详情", "查看详情"};
  for (const std::string& w : words) {
    auto hit = std::find_if(items.begin(), items.end(), [&](const ocr::OcrItem& it) { return it.text == w; });
    ASSERT_NE(hit, items.end()) << w << " not found; read: " << ::testing::PrintToString(texts);
    // Where it was drawn: the left column from x 20, the right from x 300.
    const bool right = w == "展开" || w == "展开全部" || w == "查看详情";
    EXPECT_NEAR(hit->x, right ? 300 : 20, 12) << w;
    EXPECT_GT(hit->confidence, 0.8) << w;
  }
  EXPECT_EQ(items.size(), words.size()) << ::testing::PrintToString(texts);
}

}  // namespace
}  // namespace tarvelo
