// The WeChat OCR probe: where it looks for the library, the temporary image,
// loading, and the failure line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/ocr_wechat.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/program.h"
#include "tests/support/text_image.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
namespace fake = platform::fake;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "MZ";
}

std::vector<fs::path> temp_images(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(ocr_wechat::TEMP_IMAGE_PREFIX, 0) == 0) out.push_back(e.path());
  return out;
}

class WeChatOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    for (const char* v : {"ProgramFiles", "ProgramFiles(x86)", "TEMP"}) saved_[v] = platform::env(v);
    // Nothing found by default: both program-files folders point at empty temp folders.
    platform::set_env("ProgramFiles", pf_.str());
    platform::set_env("ProgramFiles(x86)", pf86_.str());
    platform::set_env("TEMP", temp_.str());
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) platform::set_env(k, v);
  }
  fs::path dll_under(const test::TempDir& root) { return root.path() / "Tencent" / "WeChat" / "WeChatOCR.dll"; }

  std::map<std::string, std::optional<std::string>> saved_;
  test::TempDir pf_, pf86_, temp_, install_;
  platform::Image img_ = fake::solid_image(8, 4, 10, 20, 30);
};

TEST_F(WeChatOcr, NoLibraryAnywhereGivesNothingWritesNothingSaysNothing) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(ocr_wechat::available());
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), std::nullopt);
  EXPECT_TRUE(temp_images(temp_.path()).empty());
  EXPECT_TRUE(fake::loaded_libraries().empty());
}

TEST_F(WeChatOcr, SearchOrderRegistryThenProgramFilesThenX86) {
  touch(dll_under(pf86_));
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), dll_under(pf86_).string());
  touch(dll_under(pf_));
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), dll_under(pf_).string());
  // InstallPath names a folder without the library: the next place is used.
  fake::set_registry_value("Software\\Tencent\\WeChat", "InstallPath", install_.str());
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), dll_under(pf_).string());
  touch(install_.path() / "WeChatOCR.dll");
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), (install_.path() / "WeChatOCR.dll").string());
  EXPECT_TRUE(ocr_wechat::available());
  // Nothing is cached: the search runs again at every call.
  fs::remove(install_.path() / "WeChatOCR.dll");
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), dll_under(pf_).string());
}

TEST_F(WeChatOcr, UnsetProgramFilesFallsBackToTheWindowsDefaults) {
  platform::set_env("ProgramFiles", std::nullopt);
  platform::set_env("ProgramFiles(x86)", std::nullopt);
  // The defaults are Windows paths; here they resolve below the working folder.
  test::TempDir cwd;
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  touch(fs::path("C:/Program Files (x86)") / "Tencent/WeChat/WeChatOCR.dll");
  auto x86 = ocr_wechat::_find_wechat_ocr_dll();
  touch(fs::path("C:/Program Files") / "Tencent/WeChat/WeChatOCR.dll");
  auto first = ocr_wechat::_find_wechat_ocr_dll();
  fs::current_path(old);
  EXPECT_EQ(x86, (fs::path("C:/Program Files (x86)") / "Tencent/WeChat/WeChatOCR.dll").string());
  EXPECT_EQ(first, (fs::path("C:/Program Files") / "Tencent/WeChat/WeChatOCR.dll").string());
}

TEST_F(WeChatOcr, FoundButTempUnsetPrintsOneFailureLine) {
  touch(dll_under(pf_));
  fake::register_library(dll_under(pf_).string(), {});
  platform::set_env("TEMP", std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[ocr_wechat] 调用失败: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("TEMP"), std::string::npos) << out;
  EXPECT_TRUE(fake::loaded_libraries().empty());
}

TEST_F(WeChatOcr, FoundButNotLoadablePrintsTheLoadErrorAndLeavesNoImage) {
  touch(dll_under(pf_));  // on disk, but the platform cannot load it
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ocr_wechat] 调用失败: cannot load library " + dll_under(pf_).string() + ": no such file\n");
  EXPECT_TRUE(temp_images(temp_.path()).empty());
}

TEST_F(WeChatOcr, ImageWriteFailureIsReported) {
  touch(dll_under(pf_));
  fake::register_library(dll_under(pf_).string(), {});
  platform::set_env("TEMP", (temp_.path() / "no-such-folder").string());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[ocr_wechat] 调用失败: ", 0), 0u) << out;
  EXPECT_TRUE(fake::loaded_libraries().empty());
}

TEST_F(WeChatOcr, FoundAndLoadedGivesNothingAndRemovesTheImage) {
  touch(dll_under(pf_));
  fake::register_library(dll_under(pf_).string(), {});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  EXPECT_TRUE(ocr_wechat::ocr_image(img_).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Loaded again at every call.
  EXPECT_EQ(fake::loaded_libraries(), (std::vector<std::string>{dll_under(pf_).string(), dll_under(pf_).string()}));
  EXPECT_TRUE(temp_images(temp_.path()).empty());
}

TEST_F(WeChatOcr, TemporaryImagesArePngsWithNamesOfTheirOwn) {
  std::string a = ocr_wechat::_temp_image_path(temp_.str());
  std::string b = ocr_wechat::_temp_image_path(temp_.str());
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), temp_.path());
  EXPECT_EQ(fs::path(a).extension(), ".png");

  platform::Image img;
  img.width = 3;
  img.height = 2;
  img.rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ocr_wechat::_write_png(img, a);
  platform::Image back = test::read_png(a);
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.rgb, img.rgb);
  // Replaces an earlier file of that name.
  ocr_wechat::_write_png(fake::solid_image(5, 5, 9, 9, 9), a);
  EXPECT_EQ(test::read_png(a).width, 5);

  platform::Image bad;
  bad.width = 4;
  bad.height = 4;  // no pixels
  EXPECT_THROW(ocr_wechat::_write_png(bad, b), std::runtime_error);
}

}  // namespace
}  // namespace tarvelo
