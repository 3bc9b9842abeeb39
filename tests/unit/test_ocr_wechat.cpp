// The WeChat OCR probe: where it looks for the library, the temporary image,
// loading, and the failure line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "core/ocr_wechat.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
namespace fake = platform::fake;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "MZ";
}

// The width and height that a PNG file's header gives, or nothing when the
// file does not begin like a PNG file. (The pixels themselves are the
// platform's PNG writer's, tested with the platform.)
std::optional<std::pair<unsigned, unsigned>> png_size(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string head(24, '\0');
  if (!f.read(head.data(), 24)) return std::nullopt;
  if (head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head.compare(12, 4, "IHDR") != 0) return std::nullopt;
  auto be32 = [&](std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(head[i + k]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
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

// A candidate that is not an absolute path would name a file below whatever
// folder the program was started in; such a library is never looked at, let
// alone loaded. Without ProgramFiles (as on Linux) the Windows defaults are
// such paths here.
TEST_F(WeChatOcr, RelativeCandidatesAreNeverFoundOrLoaded) {
  test::TempDir cwd;
  fs::path old = fs::current_path();
  fs::current_path(cwd.path());
  struct Restore {
    fs::path dir;
    ~Restore() { fs::current_path(dir); }
  } restore{old};
  // Planted libraries at every relative place the search could reach, each
  // one loadable.
  // On Windows the default folders are absolute (and are not ours to write
  // in), and "C:" is the current folder of drive C: the table below checks
  // that such names are not absolute there.
  const bool windows = fs::path::preferred_separator == '\\';
  std::vector<const char*> roots = {"pf"};
  if (!windows) roots.insert(roots.end(), {"C:/Program Files", "C:/Program Files (x86)", "C:"});
  std::vector<fs::path> planted;
  for (const char* root : roots) planted.push_back(fs::path(root) / "Tencent/WeChat/WeChatOCR.dll");
  planted.push_back(fs::path("wechat") / "WeChatOCR.dll");
  for (const auto& p : planted) touch(p);
  auto make_loadable = [&] {
    for (const auto& p : planted) {
      fake::register_library(p.string(), {});
      fake::register_library((fs::path("./") / p).string(), {});
      fake::register_library((cwd.path() / p).string(), {});
    }
  };
  struct Setting {
    std::optional<std::string> pf, pf86, install;
  };
  for (const Setting& s : {Setting{std::nullopt, std::nullopt, std::nullopt},
                           Setting{"pf", "C:", "wechat"},
                           Setting{"./pf", "", "wechat/"}}) {
    SCOPED_TRACE(s.pf.value_or("(unset)"));
    fake::reset();
    make_loadable();
    platform::set_env("ProgramFiles", s.pf);
    platform::set_env("ProgramFiles(x86)", s.pf86);
    if (s.install) fake::set_registry_value("Software\\Tencent\\WeChat", "InstallPath", *s.install);
    EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), std::nullopt);
    EXPECT_FALSE(ocr_wechat::available());
    testing::internal::CaptureStdout();
    bool empty = ocr_wechat::ocr_image(img_).empty();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(empty);
    EXPECT_TRUE(fake::loaded_libraries().empty());
    EXPECT_TRUE(temp_images(temp_.path()).empty());
  }
  // The same libraries under absolute folders are found as before.
  platform::set_env("ProgramFiles", (cwd.path() / "pf").string());
  EXPECT_EQ(ocr_wechat::_find_wechat_ocr_dll(), (cwd.path() / "pf" / "Tencent" / "WeChat" / "WeChatOCR.dll").string());
}

TEST(WeChatOcrPaths, AbsoluteUnderTheRulesOfEachSystem) {
  struct Case {
    const char* path;
    bool windows, posix;
  };
  const Case cases[] = {
      {"C:/Program Files", true, false},
      {"C:\\Program Files", true, false},
      {"d:\\WeChat", true, false},
      {"\\\\server\\share\\WeChat", true, false},
      {"//server/share", true, true},
      {"\\\\?\\C:\\WeChat", true, false},
      {"/opt/wechat", false, true},
      {"/", false, true},
      {"C:", false, false},
      {"C:Program Files", false, false},
      {"\\Program Files", false, false},
      {"1:/x", false, false},
      {"Program Files", false, false},
      {"./C:/Program Files", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ocr_wechat::_is_absolute_path(c.path, true), c.windows);
    EXPECT_EQ(ocr_wechat::_is_absolute_path(c.path, false), c.posix);
    // The system's own rules: Windows is where the backslash separates.
    const bool windows = std::filesystem::path::preferred_separator == '\\';
    EXPECT_EQ(ocr_wechat::_is_absolute_path(c.path), windows ? c.windows : c.posix);
  }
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
  EXPECT_EQ(png_size(a), std::make_pair(3u, 2u));
  // Replaces an earlier file of that name.
  ocr_wechat::_write_png(fake::solid_image(5, 4, 9, 9, 9), a);
  EXPECT_EQ(png_size(a), std::make_pair(5u, 4u));

  platform::Image bad;
  bad.width = 4;
  bad.height = 4;  // no pixels
  EXPECT_THROW(ocr_wechat::_write_png(bad, b), std::runtime_error);
}

}  // namespace
}  // namespace tarvelo
