// The Windows zip as a user gets it: unpacked into a folder whose name has
// Chinese characters, started through its start.bat in a Wine prefix made
// for this test alone, it shows its tray icon, serves the page, keeps a
// resume that only DPAPI can open, and runs an AI step against a fake
// provider over loopback.
//
// The Windows build's ctest runs it (windows.package, when that build is
// given this Linux build as TARVELO_HOST_BUILD_DIR) after making the zip:
// TARVELO_WINDOWS_ZIP names the zip, TARVELO_WINDOWS_BUILD_DIR the cross
// build (for its tray_tooltips.exe), and DISPLAY the Windows job's X server,
// which Wine's desktop and tray need.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/b64.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "tests/support/fake_server.h"
#include "tests/support/host.h"
#include "tests/support/notices.h"
#include "tests/support/pipeline_fakes.h"
#include "tests/support/program.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// Last: its macros (None, Success, Bool) would clash with the headers above.
#include <X11/Xlib.h>

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::Reply;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The path as a Windows program of the prefix sees it: Wine maps / on Z:.
std::string windows_path(const fs::path& p) {
  std::string s = "Z:" + files::path_to_utf8(p);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A DPAPI blob begins with its version (1) and the 16 bytes that name the
// provider that sealed it: on Windows the GUID
// df9d8cd0-1501-11d1-8c7a-00c04fc297eb, under Wine its own mark.
bool is_dpapi_blob(const std::string& bytes) {
  static const std::string version("\x01\x00\x00\x00", 4);
  static const std::string windows("\xd0\x8c\x9d\xdf\x01\x15\xd1\x11\x8c\x7a\x00\xc0\x4f\xc2\x97\xeb", 16);
  static const std::string wine("Wine Crypt32 ok\0", 16);
  if (bytes.size() < 4 + 16 + 32 || bytes.compare(0, 4, version) != 0) return false;
  const std::string provider = bytes.substr(4, 16);
  return provider == windows || provider == wine;
}

std::string hex_head(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
    out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
    out += digits[static_cast<unsigned char>(bytes[i]) & 15];
  }
  return out;
}

// Whether Wine shows its tray window on the X server (it does once a program
// of the prefix has an icon in it). Asked through X, so that asking starts
// nothing in the prefix.
bool wine_tray_shown() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool shown = false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !shown; ++i) {
      char* name = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, children[i], &name) && name != nullptr) {
        shown = std::string(name) == "Wine System Tray" && XGetWindowAttributes(d, children[i], &a) &&
                a.map_state == IsViewable;
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return shown;
}

class WindowsPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    zip_ = required_env("TARVELO_WINDOWS_ZIP");
    build_ = required_env("TARVELO_WINDOWS_BUILD_DIR");
    ASSERT_FALSE(zip_.empty()) << "TARVELO_WINDOWS_ZIP is not set: the Windows build's ctest runs this test";
    ASSERT_FALSE(build_.empty()) << "TARVELO_WINDOWS_BUILD_DIR is not set: the Windows build's ctest runs this test";
    ASSERT_FALSE(required_env("DISPLAY").empty()) << "no X server for Wine's desktop and tray (DISPLAY)";
    ASSERT_TRUE(fs::exists(zip_)) << zip_;

    folder_ = root_.path() / "求职 助手";
    fs::create_directories(folder_);
    ASSERT_EQ(test::run_command("/bin/sh", {"-c", "cd \"$1\" && cmake -E tar xf \"$2\"", "sh",
                                            files::path_to_utf8(folder_), zip_}),
              0);
    for (const auto& e : fs::directory_iterator(folder_)) app_ = e.path();
    ASSERT_FALSE(app_.empty()) << "the zip holds no folder";
    prefix_ = root_.path() / "prefix";
    port_ = test::free_port();
    env_.set("TARVELO_PORT", std::to_string(port_));
    env_.set("TARVELO_APP_DIR", std::nullopt);
    env_.set("TARVELO_LAUNCHER", std::nullopt);
  }

  void TearDown() override {
    // Everything of the prefix ends with its server: the program, Wine's
    // desktop and services.
    if (fs::exists(prefix_)) {
      test::ScopedEnv wine("WINEPREFIX", files::path_to_utf8(prefix_));
      for (const char* server : {"/usr/lib/wine/wineserver64", "/usr/bin/wineserver"})
        if (fs::exists(server)) {
          test::run_command(server, {"-k"});
          break;
        }
    }
  }

  // Runs a Windows program of this test's prefix and waits for it.
  int wine(const std::vector<std::string>& args, const std::string& output = "") {
    std::vector<std::string> all = {"--prefix", files::path_to_utf8(prefix_)};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_command(test::source_dir() + "/cmake/wine-run", all, output);
  }

  // The user's bridge token, which the program keeps in its private folder,
  // %APPDATA%\Tarvelo of the prefix's user; empty when there is none.
  std::string token() const {
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(prefix_ / "drive_c" / "users", ec)) {
      const fs::path f = user.path() / "AppData" / "Roaming" / "Tarvelo" / "bridge-token";
      if (fs::is_regular_file(f, ec)) {
        std::string t = slurp(f);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
      }
    }
    return "";
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10);
    c.set_read_timeout(120);
    httplib::Headers h{{"Host", "127.0.0.1:" + std::to_string(port_)}};
    if (const std::string t = token(); !t.empty()) h.emplace("X-Tarvelo-Token", t);
    c.set_default_headers(h);
    return c;
  }

  std::string zip_, build_;
  test::TempDir root_;
  fs::path folder_, app_, prefix_;
  int port_ = 0;
  test::ScopedEnv env_;
};

TEST_F(WindowsPackage, HoldsTheProgramItsResourcesAndTextsForWindows) {
  EXPECT_EQ(app_.filename(), "tarvelo-" TARVELO_VERSION "-windows-x64");
  for (const char* f : {"tarvelo.exe", "tarvelo-release.exe", "start.bat", "README.txt", "tray/tarvelo.html",
                        "assets/tarvelo.ico", "models/onnxruntime/windows-x64/onnxruntime.dll",
                        "models/ch_PP-OCRv4_det_infer.onnx", "models/ch_PP-OCRv4_rec_infer.onnx",
                        "models/ch_ppocr_mobile_v2.0_cls_infer.onnx", "models/ppocr_keys_v1.txt",
                        "core/sites/boss.json"})
    EXPECT_TRUE(fs::is_regular_file(app_ / f)) << f;
  // Nothing of the build or of the other system.
  for (const char* f : {"models/onnxruntime/linux-x64", "models/onnxruntime/include", "bin", "share"})
    EXPECT_FALSE(fs::exists(app_ / f)) << f;

  const std::string bat = slurp(app_ / "start.bat");
  EXPECT_NE(bat.find("tarvelo.exe"), std::string::npos);
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < bat.size(); ++i)
    if (bat[i] == '\n') (++lf, crlf += i > 0 && bat[i - 1] == '\r');
  EXPECT_GT(lf, 0u);
  EXPECT_EQ(crlf, lf) << "cmd.exe reads CR LF lines";

  const std::string readme = slurp(app_ / "README.txt");
  EXPECT_EQ(readme.rfind("\xef\xbb\xbf", 0), 0u) << "Notepad's UTF-8 mark";
  EXPECT_NE(readme.find("start.bat"), std::string::npos);
  EXPECT_NE(readme.find("解压"), std::string::npos);
  EXPECT_EQ(readme.find("**"), std::string::npos) << "plain text, not Markdown";
}

// Everything of others that the programs link or the folder holds is named
// in the third-party notices with its version and its licence text; the
// versions are those of what tarvelo.exe holds.
TEST_F(WindowsPackage, TheNoticesNameEveryLinkedLibraryAndTheOcrEngineWithVersionAndLicenceText) {
  const fs::path file = app_ / "third-party-notices.txt";
  ASSERT_TRUE(fs::is_regular_file(file));
  const std::string text = slurp(file);
  EXPECT_EQ(text.rfind("\xef\xbb\xbf", 0), 0u) << "Notepad's UTF-8 mark";
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') (++lf, crlf += i > 0 && text[i - 1] == '\r');
  EXPECT_EQ(crlf, lf) << "CR LF lines, as README.txt";
  EXPECT_NE(text.find("版权所有"), std::string::npos) << "our own part";

  const auto notices = test::parse_notices(text);
  const std::string exe = slurp(app_ / "tarvelo.exe");
  struct Linked {
    const char* name;        // as the component's name has it
    const char* in_exe;      // what tarvelo.exe holds before the version, "" when it names none
    const char* licence;     // a phrase of the licence's text
  };
  const std::vector<Linked> linked = {
      {"OpenSSL", "", "Apache License"},
      {"OpenCV", "", "Apache License"},
      {"cpp-httplib", "", "Permission is hereby granted"},
      {"nlohmann", "", "Permission is hereby granted"},
      {"SQLite", "", "The author disclaims copyright"},
      {"zlib", "deflate ", "Jean-loup Gailly"},
      {"mingw-w64", "", "mingw-w64"},
      {"gcc", "", "GCC RUNTIME LIBRARY EXCEPTION"},
      {"ONNX Runtime", "", "Permission is hereby granted"},
  };
  for (const auto& l : linked) {
    SCOPED_TRACE(l.name);
    const test::Notice* n = test::find_notice(notices, l.name);
    ASSERT_NE(n, nullptr) << "not named in the notices";
    const std::string version = n->field("版本");
    ASSERT_FALSE(version.empty());
    EXPECT_NE(n->text.find(l.licence), std::string::npos) << "no licence text";
    EXPECT_FALSE(n->field("用在").empty());
    if (*l.in_exe) {
      const std::string upstream = version.substr(0, version.find_first_of("+-"));
      EXPECT_NE(exe.find(l.in_exe + upstream), std::string::npos) << "tarvelo.exe holds another " << l.name;
    }
  }
  // The versions that the linked libraries keep as text are those named.
  for (const char* name : {"SQLite", "OpenCV"}) {
    const test::Notice* n = test::find_notice(notices, name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_NE(exe.find(std::string("\0", 1) + n->field("版本") + std::string("\0", 1)), std::string::npos)
        << "tarvelo.exe holds another " << name;
  }
  const test::Notice* ort = test::find_notice(notices, "ONNX Runtime");
  ASSERT_NE(ort, nullptr);
  EXPECT_NE(slurp(app_ / "models/onnxruntime/windows-x64/onnxruntime.dll").find(ort->field("版本")), std::string::npos);
  const test::Notice* models = test::find_notice(notices, "PP-OCR");
  ASSERT_NE(models, nullptr);
  EXPECT_NE(models->field("用在").find("models\\ch_PP-OCRv4_det_infer.onnx"), std::string::npos);
  EXPECT_NE(models->field("许可证").find("MIT"), std::string::npos);
  test::expect_chart_notice(notices, slurp(app_ / "tray/chart.umd.js"), "tray\\chart.umd.js");
  // Nothing built only for the tests.
  EXPECT_EQ(test::find_notice(notices, "googletest"), nullptr);
}

TEST_F(WindowsPackage, StartsFromAChineseFolderShowsItsIconServesThePageKeepsTheResumeSealedRunsAStepAndRestarts) {
  // A launcher left in the environment (a source tree's scripts/run) would be
  // asked to restart the program; start.bat clears it.
  env_.set("TARVELO_LAUNCHER", "Z:\\nowhere\\launcher.bat");
  // The browser: Wine hands what Windows would open in the default browser
  // to xdg-open of this machine, here a stand-in that notes its argument.
  const fs::path bin = root_.path() / "bin", opened = root_.path() / "opened.txt";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  // Started as a user starts it, through start.bat. The first program of the
  // prefix makes it.
  const fs::path bat_out = root_.path() / "start.out";
  ASSERT_EQ(wine({"cmd", "/c", windows_path(app_ / "start.bat")}, files::path_to_utf8(bat_out)), 0)
      << slurp(bat_out);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!test::port_open(port_) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(test::port_open(port_)) << "no bridge on port " << port_ << "; start.bat said: " << slurp(bat_out)
                                      << "\ntarvelo.log: " << slurp(app_ / "tarvelo.log");

  // The page opens in the browser, through the launcher in the user's local
  // folder whose address carries a one-time code, never the token.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(opened); }, 60)) << slurp(app_ / "tarvelo.log");
  std::string launcher = slurp(opened);
  launcher = launcher.substr(0, launcher.find('\n'));
  ASSERT_EQ(launcher.rfind("file:///", 0), 0u) << launcher;
  ASSERT_FALSE(token().empty());
  EXPECT_NE(slurp(launcher.substr(7)).find("http://127.0.0.1:" + std::to_string(port_) + "/?code="), std::string::npos)
      << launcher;
  EXPECT_EQ(slurp(launcher.substr(7)).find(token()), std::string::npos) << launcher;

  // The log is the program's own, in the unpacked folder.
  const std::string log = slurp(app_ / "tarvelo.log");
  EXPECT_NE(log.find("Tarvelo v" TARVELO_VERSION " 启动"), std::string::npos) << log;

  // The tray icon: Wine's tray appears for it (the program alone brings up
  // Wine's desktop and task bar), and the icon is found by its tooltip as a
  // person finds it.
  const auto tray_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!wine_tray_shown() && std::chrono::steady_clock::now() < tray_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(wine_tray_shown()) << "no tray shown; tarvelo.log: " << slurp(app_ / "tarvelo.log");
  const fs::path tips = root_.path() / "tooltips.out";
  EXPECT_EQ(wine({build_ + "/windows_tray_tooltips.exe", "30"}, files::path_to_utf8(tips)), 0);
  EXPECT_NE(slurp(tips).find("Tarvelo · AI求职助理 v" TARVELO_VERSION), std::string::npos) << slurp(tips);

  // The page, from the unpacked folder.
  auto c = client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, slurp(app_ / "tray" / "tarvelo.html"));
  auto notices = c.Get("/third-party-notices.txt");
  ASSERT_TRUE(notices);
  EXPECT_EQ(notices->status, 200);
  EXPECT_EQ(notices->body, slurp(app_ / "third-party-notices.txt"));

  // A resume and a provider's key, stored through the bridge as the page does.
  const std::string resume = "赵六的简历 · 独有标记 QX9-resume-marker";
  const std::string key = "sk-QX9-package-secret";
  test::FakeServer provider;
  provider.set_handler([](const test::RecordedRequest& r) {
    json body = json_text::parse(r.body);
    return Reply::json(test::chat_reply(json_text::dumps(json::object({{"echo", body["messages"][1]["content"]}}))));
  });
  auto post = [&](const std::string& route, const json& body) {
    auto r = c.Post(route, json_text::dumps(body), "application/json");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, httplib::to_string(r.error()));
  };
  EXPECT_EQ(post("/api/bridge/save-setting", json::object({{"key", "resume_text"}, {"value", resume}})).first, 200);
  EXPECT_EQ(post("/api/bridge/config", test::provider_config("zhipu", key, "", provider.base_url() + "/v4/")).first,
            200);
  auto back = c.Get("/api/bridge/resume");
  ASSERT_TRUE(back);
  EXPECT_EQ(json_text::parse(back->body)["text"], resume);

  // An AI step: the program reaches the provider through WinHTTP.
  const auto step = post("/api/bridge/pipeline-step",
                         json::object({{"step", "jd_parse"}, {"data", json_text::dumps(json::object({{"jd_text", "岗位：Go 开发\n三年"}}))}}));
  ASSERT_EQ(step.first, 200) << step.second;
  EXPECT_EQ(json_text::parse(step.second), json::object({{"echo", "岗位：Go 开发\n三年"}}));
  const auto reqs = provider.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v4/chat/completions");
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer " + key);

  // At rest: the resume is a Fernet token whose key only DPAPI opens, the
  // provider's key a DPAPI blob, and no file of the folder holds either in
  // clear.
  EXPECT_EQ(slurp(app_ / ".resume_encrypted").rfind("gAAAAA", 0), 0u);
  const std::string sealed_resume_key = slurp(app_ / ".resume_key");
  EXPECT_TRUE(is_dpapi_blob(sealed_resume_key)) << "not a DPAPI blob: " << hex_head(sealed_resume_key) << "...";
  const json cfg = json_text::parse(slurp(app_ / "config.json"));
  const std::string sealed_key = cfg.value("api_key", "");
  ASSERT_EQ(sealed_key.rfind("protected:v1:", 0), 0u) << sealed_key;
  const std::string sealed_api_key = b64::decode(sealed_key.substr(13));
  EXPECT_TRUE(is_dpapi_blob(sealed_api_key)) << "not a DPAPI blob: " << hex_head(sealed_api_key) << "...";
  for (const auto& e : fs::recursive_directory_iterator(app_)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = slurp(e.path());
    for (const std::string& secret : {std::string("QX9-resume-marker"), std::string("赵六"), key})
      EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path() << " holds " << secret;
  }

  // A restart (the page's 重启, or after an update) starts tarvelo.exe itself
  // again, which opens the same sealed resume.
  EXPECT_EQ(post("/api/bridge/restart", json::object()).first, 200);
  auto starts = [&] {
    const std::string log = slurp(app_ / "tarvelo.log");
    std::size_t n = 0;
    const std::string line = "Tarvelo v" TARVELO_VERSION " 启动";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const auto restart_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (starts() < 2 && std::chrono::steady_clock::now() < restart_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(starts(), 2u) << slurp(app_ / "tarvelo.log");
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < restart_until) {
    auto again = client().Get("/api/bridge/resume");
    served = again && again->status == 200 && json_text::parse(again->body)["text"] == resume;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served) << slurp(app_ / "tarvelo.log");
}

}  // namespace
}  // namespace tarvelo
