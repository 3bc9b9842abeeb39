// The program as users get it: installed with `cmake --install` into a
// prefix, and packaged as a .deb whose fields, contents, notices and
// copyright file are checked and which is unpacked and run. Installed, it
// reads its resources from share/tarvelo and keeps the user's files in the
// per-user data folder, and no path of the build is left in it.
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
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/json_text.h"
#include "lib/text.h"
#include "tests/support/notices.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;
using test::Program;
using test::ProgramOptions;
using test::TempDir;
using test::Notice;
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

  // The third-party notices, where the package has them; a plain install
  // into a prefix says that it has none.
  auto notices = c.Get("/third-party-notices.txt");
  ASSERT_TRUE(notices);
  if (fs::exists(share / "third-party-notices.txt")) {
    EXPECT_EQ(notices->status, 200);
    EXPECT_EQ(notices->body, slurp(share / "third-party-notices.txt"));
  } else {
    EXPECT_EQ(notices->status, 404);
    EXPECT_NE(notices->body.find("没有附带第三方组件声明"), std::string::npos) << notices->body;
  }
  EXPECT_EQ(notices->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  // The page's chart library, as the page loads it.
  auto chart = httplib::Client("127.0.0.1", prog.port()).Get("/chart.umd.js");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 200) << chart->body;
  EXPECT_EQ(chart->body, slurp(share / "tray" / "chart.umd.js"));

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

// Where the dynamic loader finds each 64-bit library, by its name.
std::map<std::string, std::string> loader_paths() {
  std::map<std::string, std::string> out;
  std::istringstream lines(run("ldconfig -p").out);
  static const std::regex entry(R"(^\s*(\S+) \(libc6,x86-64[^)]*\) => (\S+)$)");
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, entry)) out.emplace(m[1].str(), m[2].str());
  return out;
}

// The Debian packages that own the libraries an ELF file needs (its NEEDED
// entries), found apart from dpkg-shlibdeps: the loader's path of each, and
// the package that installed the file there.
std::set<std::string> packages_needed_by(const fs::path& elf) {
  static const auto paths = loader_paths();
  std::set<std::string> out;
  Ran needed = run("objdump -p " + q(elf));
  std::istringstream lines(needed.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, soname;
    if (!(words >> key >> soname) || key != "NEEDED") continue;
    const auto where = paths.find(soname);
    if (where == paths.end()) continue;  // not the system's: a library the package carries
    // With /lib merged into /usr/lib, dpkg knows the file by one of the two.
    std::string path = where->second;
    Ran owner = run("dpkg -S " + path);
    if (owner.status != 0)
      owner = run("dpkg -S " + (path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path));
    EXPECT_EQ(owner.status, 0) << soname << " at " << path << " belongs to no package: " << owner.out;
    std::istringstream owners(owner.out);
    std::string entry;
    while (std::getline(owners, entry)) {
      const std::string pkgs = entry.substr(0, entry.find(": "));
      for (const auto& pkg : text::split(pkgs, ','))
        out.insert(text::trim(pkg.substr(0, pkg.find(':')), " "));
    }
  }
  return out;
}

// The Debian packages that a block of the notices names as its origin
// ("Debian 软件包 a、b（源码包 c）").
std::set<std::string> debian_packages_of(const Notice& n) {
  static const std::regex named("^Debian 软件包 ([^（]+)");
  std::smatch m;
  const std::string origin = n.field("来源");
  std::set<std::string> out;
  if (!std::regex_search(origin, m, named)) return out;
  const std::string list = m[1].str();
  const std::string sep = "、";
  for (std::size_t at = 0; at <= list.size();) {
    auto end = list.find(sep, at);
    if (end == std::string::npos) end = list.size();
    out.insert(list.substr(at, end - at));
    at = end + sep.size();
  }
  return out;
}

bool is_elf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return fs::is_regular_file(p) && in.read(magic, 4) && std::string(magic, 4) == "\x7f" "ELF";
}

// A machine-readable copyright file, as paragraphs of fields (a field's
// continuation lines joined to it with "\n"); empty when a line fits no field.
using Paragraph = std::map<std::string, std::string>;
std::vector<Paragraph> dep5_paragraphs(const std::string& text) {
  std::vector<Paragraph> out(1);
  std::string key;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
      key.clear();
    } else if ((line[0] == ' ' || line[0] == '\t') && !key.empty()) {
      out.back()[key] += "\n" + line;
    } else if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0 && line[0] != ' ') {
      key = line.substr(0, colon);
      if (out.back().count(key)) return {};  // a field twice in one paragraph
      out.back()[key] = text::trim(line.substr(colon + 1), " \t");
    } else {
      return {};
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

// Checks the notices of the unpacked package at `root` against what its
// programs link and what it holds.
void check_deb_notices(const fs::path& root) {
  const fs::path file = root / "usr/share/tarvelo/third-party-notices.txt";
  ASSERT_TRUE(fs::exists(file));
  const auto notices = test::parse_notices(slurp(file));
  ASSERT_FALSE(notices.empty());
  // Every block: a version, a licence, and the licence's text or the
  // copyright file where it is.
  for (const auto& n : notices) {
    SCOPED_TRACE(n.field("组件"));
    EXPECT_FALSE(n.field("版本").empty());
    EXPECT_FALSE(n.field("许可证").empty());
    EXPECT_FALSE(n.field("用在").empty());
    if (n.text.empty() && n.field("许可证全文").rfind("/usr/share/doc/", 0) != 0) {
      EXPECT_NE(n.field("说明").find("没有附带许可证全文"), std::string::npos) << "no licence text and no copyright file";
    }
  }

  // Every package whose library a program of the package needs, with the
  // version installed here and the copyright file that package installs.
  std::set<std::string> packages;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (is_elf(e.path()))
      for (const auto& pkg : packages_needed_by(e.path())) packages.insert(pkg);
  for (const char* pkg : {"libc6", "libssl3", "libsqlite3-0", "libopencv-core406", "libqt6widgets6", "zlib1g"})
    EXPECT_TRUE(packages.count(pkg)) << pkg << " is not among the packages the programs need";
  for (const auto& pkg : packages) {
    SCOPED_TRACE(pkg);
    const Notice* n = nullptr;
    for (const auto& candidate : notices)
      if (debian_packages_of(candidate).count(pkg)) n = &candidate;
    ASSERT_NE(n, nullptr) << "the notices do not name the package";
    Ran version = run("dpkg-query -W -f '${Version}' " + pkg);
    EXPECT_EQ(n->field("版本"), version.out);
    const std::string copyright = "/usr/share/doc/" + pkg + "/copyright";
    EXPECT_NE(n->field("许可证全文").find(copyright), std::string::npos) << n->field("许可证全文");
    EXPECT_TRUE(fs::exists(copyright));
  }

  // What the package carries itself comes with its text: the header-only
  // JSON library compiled into the program, ONNX Runtime; the models say
  // what their package declares.
  const Notice* json_lib = test::find_notice(notices, "nlohmann");
  ASSERT_NE(json_lib, nullptr);
  EXPECT_EQ(json_lib->field("版本"), run("dpkg-query -W -f '${Version}' nlohmann-json3-dev").out);
  EXPECT_NE(json_lib->text.find("Permission is hereby granted"), std::string::npos);
  if (models_in_tree()) {
    const Notice* ort = test::find_notice(notices, "ONNX Runtime");
    ASSERT_NE(ort, nullptr);
    EXPECT_EQ(ort->text + "\n", slurp(root / "usr/share/tarvelo/models/onnxruntime/LICENSE"));
    EXPECT_NE(slurp(root / "usr/share/tarvelo/models/onnxruntime/linux-x64/libonnxruntime.so").find(ort->field("版本")),
              std::string::npos);
    const Notice* models = test::find_notice(notices, "PP-OCR");
    ASSERT_NE(models, nullptr);
    EXPECT_NE(models->field("用在").find("/usr/share/tarvelo/models/ch_PP-OCRv4_rec_infer.onnx"), std::string::npos);
    EXPECT_NE(models->field("许可证").find("MIT"), std::string::npos);
  }
  test::expect_chart_notice(notices, slurp(root / "usr/share/tarvelo/tray/chart.umd.js"),
                            "/usr/share/tarvelo/tray/chart.umd.js");
  EXPECT_NE(slurp(file).find("版权所有"), std::string::npos) << "our own part";
}

// The package's copyright file is machine-readable (DEP-5): a header, file
// paragraphs with their copyright and licence, each licence's text once.
void check_deb_copyright(const fs::path& root) {
  const fs::path file = root / "usr/share/doc/tarvelo/copyright";
  ASSERT_TRUE(fs::exists(file));
  const auto paras = dep5_paragraphs(slurp(file));
  ASSERT_GE(paras.size(), 3u) << slurp(file);
  EXPECT_EQ(paras[0].at("Format"), "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_EQ(paras[0].count("Upstream-Name"), 1u);
  ASSERT_EQ(paras[1].count("Files"), 1u);
  EXPECT_EQ(paras[1].at("Files"), "*") << "the first file paragraph covers everything";
  std::set<std::string> used, texts;
  for (std::size_t i = 1; i < paras.size(); ++i) {
    const auto& p = paras[i];
    ASSERT_EQ(p.count("License"), 1u) << "paragraph " << i;
    const std::string licence = p.at("License");
    const auto nl = licence.find('\n');
    const std::string names = licence.substr(0, nl);
    if (p.count("Files")) {
      EXPECT_EQ(p.count("Copyright"), 1u) << p.at("Files");
      std::istringstream patterns(p.at("Files"));
      for (std::string pattern; patterns >> pattern;)
        if (pattern.find('*') == std::string::npos) {
          EXPECT_TRUE(fs::exists(root / pattern)) << pattern;
        }
      const std::regex joint(" (and|or) ");
      for (std::sregex_token_iterator it(names.begin(), names.end(), joint, -1), end; it != end; ++it)
        used.insert(text::trim(it->str(), " "));
    } else {
      EXPECT_TRUE(texts.insert(names).second) << names << " twice";
      EXPECT_NE(nl, std::string::npos) << names << " without its text";
    }
  }
  EXPECT_EQ(used, texts) << "each licence used has its text, and no text is left unused";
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
      "./usr/share/tarvelo/tray/chart.umd.js",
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
  check_deb_notices(root);
  check_deb_copyright(root);
  check_installed_program(root / "usr", home_.path() / ".local" / "share" / "tarvelo",
                          {{"HOME", home_.str()}, {"XDG_DATA_HOME", ""},
                           {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}});

  // Debian's own checker finds nothing to say about the copyright file or
  // the changelog (its other remarks are not this test's).
  if (run("command -v lintian").status != 0)
    GTEST_SKIP() << "lintian is not installed (scripts/setup installs it): its copyright checks did not run";
  Ran lint = run("lintian --tag-display-limit 0 " + q(deb));
  std::istringstream tags(lint.out);
  std::string tag;
  while (std::getline(tags, tag))
    for (const char* about : {"copyright", "dep5", "license", "changelog"})
      EXPECT_EQ(tag.find(about), std::string::npos) << tag;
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
