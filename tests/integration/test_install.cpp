// The program as users get it: installed with `cmake --install` into a
// prefix, and packaged as a .deb whose fields and contents are checked and
// which is unpacked and run. Installed, it reads its resources from
// share/tarvelo and keeps the user's files in the per-user data folder, and
// no path of the build is left in it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::Program;
using test::ProgramOptions;
using test::TempDir;
using test::slurp;

// Runs a shell command; its exit status and what it printed (both streams).
struct Ran {
  int status = -1;
  std::string out;
};
Ran run(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool models_in_tree() { return fs::exists(fs::path(test::source_dir()) / "models" / "ch_PP-OCRv4_det_infer.onnx"); }

// Runs the installed program as a user would (no TARVELO_APP_DIR), with
// `env` for HOME and the XDG folders, and checks where everything lands.
void check_installed_program(const fs::path& prefix, const fs::path& data_dir, std::map<std::string, std::string> env) {
  const fs::path exe = prefix / "bin" / "tarvelo";
  const fs::path share = prefix / "share" / "tarvelo";
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const auto resources_before = files_below(share);

  // No path of the build is compiled into the program.
  const std::string binary = slurp(exe);
  EXPECT_EQ(binary.find(test::source_dir() + "/"), std::string::npos) << "the source folder's path is in " << exe;
  EXPECT_EQ(binary.find(TARVELO_BINARY_DIR), std::string::npos) << "the build folder's path is in " << exe;

  TempDir out{"tarvelo-installed-out-"};
  ProgramOptions o;
  o.app_dir = out.str();
  o.override_app_dir = false;
  o.exe = exe.string();
  o.env = std::move(env);
  o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "TARVELO_LAUNCHER",
                 "GH_API", "GH_TOKEN", "TARVELO_MODELS_DIR"};
  Program prog(o);
  ASSERT_TRUE(prog.wait_ready(60)) << prog.output();
  httplib::Client c("127.0.0.1", prog.port());
  c.set_default_headers({{test::TOKEN_HEADER, prog.token()}});
  c.set_read_timeout(30);

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, slurp(share / "tray" / "tarvelo.html"));
  EXPECT_EQ(page->body, slurp(fs::path(test::source_dir()) / "tray" / "tarvelo.html"));

  auto sys = c.Get("/api/bridge/system");
  ASSERT_TRUE(sys);
  const json s = json_text::parse(sys->body);
  EXPECT_EQ(s["layout"], "installed");
  EXPECT_EQ(s["resource_dir"], share.string());
  EXPECT_EQ(s["data_dir"], data_dir.string());

  auto saved = c.Post("/api/bridge/save-setting", R"({"key": "model", "value": "installed-model"})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  auto cfg = c.Get("/api/bridge/config");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(json_text::parse(cfg->body)["model"], "installed-model");

  // The user's files are in the data folder, private; nothing was added to
  // the resources.
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_TRUE(fs::exists(data_dir / "config.json"));
  EXPECT_EQ(mode_of(data_dir / "config.json"), 0600u);
  EXPECT_TRUE(fs::exists(data_dir / "history.db"));
  ASSERT_TRUE(fs::exists(data_dir / "tarvelo.log"));
  EXPECT_EQ(mode_of(data_dir / "tarvelo.log"), 0600u);
  EXPECT_NE(slurp(data_dir / "tarvelo.log").find("[Tarvelo] Tarvelo v2.2.2 启动"), std::string::npos);
  EXPECT_EQ(files_below(share), resources_before);
  // An installed program is updated by its package, never by writing into it.
  EXPECT_NE(prog.output().find("[Updater] 安装版的程序文件由软件包管理"), std::string::npos) << prog.output();
}

class Installed : public ::testing::Test {
 protected:
  TempDir root_{"tarvelo-install-"};
  TempDir home_{"tarvelo-install-home-"};
};

TEST_F(Installed, CmakeInstallIntoAPrefixServesItsPageWithStateInXdgDataHome) {
  const fs::path prefix = root_.path() / "usr";
  Ran r = run(std::string(TARVELO_CMAKE) + " --install " + q(TARVELO_BINARY_DIR) + " --strip --prefix " + q(prefix));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(prefix / "share" / "tarvelo" / "assets" / "tarvelo.ico"));
  EXPECT_TRUE(fs::exists(prefix / "share" / "applications" / "tarvelo.desktop"));
  if (models_in_tree()) {
    EXPECT_TRUE(fs::exists(prefix / "share" / "tarvelo" / "models" / "ppocr_keys_v1.txt"));
    EXPECT_TRUE(fs::exists(prefix / "share" / "tarvelo" / "models" / "onnxruntime" / "linux-x64" / "libonnxruntime.so"));
    EXPECT_FALSE(fs::exists(prefix / "share" / "tarvelo" / "models" / "onnxruntime" / "include"));
    EXPECT_FALSE(fs::exists(prefix / "share" / "tarvelo" / "models" / "onnxruntime" / "windows-x64"));
  }
  const fs::path data_home = home_.path() / "xdg-data";
  check_installed_program(prefix, data_home / "tarvelo",
                          {{"HOME", home_.str()}, {"XDG_DATA_HOME", data_home.string()},
                           {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}});
}

TEST_F(Installed, TheDebPackageHoldsTheProgramItsResourcesAndItsDependenciesAndRunsUnpacked) {
  if (run("command -v dpkg-deb").status != 0) GTEST_SKIP() << "dpkg-deb is not installed";
  const fs::path out = root_.path() / "out";
  Ran r = run(std::string(TARVELO_CPACK) + " --config " + q(fs::path(TARVELO_BINARY_DIR) / "CPackConfig.cmake") +
              " -G DEB -B " + q(out));
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path deb = out / "tarvelo_2.2.2_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << r.out;

  auto field = [&](const std::string& name) {
    Ran f = run("dpkg-deb -f " + q(deb) + " " + name);
    EXPECT_EQ(f.status, 0) << f.out;
    while (!f.out.empty() && f.out.back() == '\n') f.out.pop_back();
    return f.out;
  };
  EXPECT_EQ(field("Package"), "tarvelo");
  EXPECT_EQ(field("Version"), "2.2.2");
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_FALSE(field("Maintainer").empty());
  EXPECT_NE(field("Description").find("AI求职助理"), std::string::npos);
  const std::string depends = field("Depends");
  for (const char* pkg : {"libc6", "libqt6widgets6", "libqt6gui6", "libcurl4", "libssl3", "libx11-6", "libxtst6",
                          "libxfixes3", "libpng16-16", "libsqlite3-0", "libopencv-core", "libopencv-imgproc",
                          "xdg-utils", "ca-certificates"})
    EXPECT_NE(depends.find(pkg), std::string::npos) << pkg << " missing from: " << depends;

  Ran listing = run("dpkg-deb -c " + q(deb));
  ASSERT_EQ(listing.status, 0) << listing.out;
  std::vector<std::string> wanted = {
      "./usr/bin/tarvelo",
      "./usr/share/tarvelo/tray/tarvelo.html",
      "./usr/share/tarvelo/assets/tarvelo.ico",
      "./usr/share/applications/tarvelo.desktop",
      "./usr/share/icons/hicolor/scalable/apps/tarvelo.svg",
      "./usr/share/icons/hicolor/48x48/apps/tarvelo.png",
  };
  for (const auto& site : fs::directory_iterator(fs::path(test::source_dir()) / "core" / "sites"))
    if (site.path().extension() == ".json")
      wanted.push_back("./usr/share/tarvelo/core/sites/" + site.path().filename().string());
  if (models_in_tree())
    for (const char* m : {"ch_PP-OCRv4_det_infer.onnx", "ch_PP-OCRv4_rec_infer.onnx", "ch_ppocr_mobile_v2.0_cls_infer.onnx",
                          "ppocr_keys_v1.txt", "onnxruntime/LICENSE", "onnxruntime/linux-x64/libonnxruntime.so"})
      wanted.push_back(std::string("./usr/share/tarvelo/models/") + m);
  for (const auto& w : wanted) EXPECT_NE(listing.out.find(" " + w + "\n"), std::string::npos) << w << "\n" << listing.out;
  for (const char* never : {"/include/", "windows-x64", "config.json", "tarvelo.log", ".resume", "CMakeCache"})
    EXPECT_EQ(listing.out.find(never), std::string::npos) << never << "\n" << listing.out;

  // Unpacked as dpkg would, and run: the user's files under ~/.local/share.
  const fs::path root = root_.path() / "root";
  r = run("dpkg-deb -x " + q(deb) + " " + q(root));
  ASSERT_EQ(r.status, 0) << r.out;
  if (run("command -v desktop-file-validate").status == 0) {
    Ran v = run("desktop-file-validate " + q(root / "usr/share/applications/tarvelo.desktop"));
    EXPECT_EQ(v.status, 0) << v.out;
  }
  EXPECT_EQ(mode_of(root / "usr/bin/tarvelo"), 0755u);
  check_installed_program(root / "usr", home_.path() / ".local" / "share" / "tarvelo",
                          {{"HOME", home_.str()}, {"XDG_DATA_HOME", ""},
                           {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}});
}

// The strongest check, where the machine allows it (root, debootstrap): the
// package installed with apt on a clean Debian 12 and run by a user there
// (tests/package/debian12.sh, which keeps the minimal system in a cache
// outside the clone and reuses it).
TEST_F(Installed, OnACleanDebian12TheDebInstallsWithAptAndRunsForAnOrdinaryUser) {
  const fs::path out = root_.path() / "out";
  Ran r = run(std::string(TARVELO_CPACK) + " --config " + q(fs::path(TARVELO_BINARY_DIR) / "CPackConfig.cmake") +
              " -G DEB -B " + q(out));
  ASSERT_EQ(r.status, 0) << r.out;
  r = run("bash " + q(fs::path(test::source_dir()) / "tests" / "package" / "debian12.sh") + " " +
          q(out / "tarvelo_2.2.2_amd64.deb"));
  if (r.status == 77) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  std::cout << r.out;
}

}  // namespace
}  // namespace tarvelo
