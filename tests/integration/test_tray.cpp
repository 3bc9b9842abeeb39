// The real program on an X desktop with a tray host (Xvfb + fluxbox): the
// icon embeds, a click on it opens the page, and "退出 Tarvelo" ends the
// process with status 0. A stub xdg-open on PATH records what was opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop.h"
#include "tests/support/program.h"

namespace tarvelo {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

bool eventually(const std::function<bool()>& cond, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::desktop_unavailable()) GTEST_SKIP() << *why;
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
    session_ = std::make_unique<test::DesktopSession>();

    fs::create_directories(app_.path() / "tray");
    fs::create_directories(app_.path() / "assets");
    const fs::path src = test::source_dir();
    fs::copy_file(src / "tray" / "tarvelo.html", app_.path() / "tray" / "tarvelo.html");
    fs::copy_file(src / "assets" / "tarvelo.ico", app_.path() / "assets" / "tarvelo.ico");

    // The stub browser: records each address it is asked to open.
    fs::create_directories(bin_.path());
    const fs::path stub = bin_.path() / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_file().string() << "'\n";
    fs::permissions(stub, fs::perms::owner_all);
  }

  fs::path opened_file() const { return bin_.path() / "opened.txt"; }
  std::vector<std::string> opened() const { return lines_of(slurp(opened_file())); }

  std::unique_ptr<test::Program> start(std::vector<std::string> args) {
    test::ProgramOptions o;
    o.args = std::move(args);
    o.app_dir = app_.str();
    o.env = session_->env();
    const char* path = std::getenv("PATH");
    o.env["PATH"] = bin_.str() + ":" + (path ? path : "/usr/bin:/bin");
    o.unset_env = {"TARVELO_LAUNCHER", "GH_API", "GH_TOKEN", "WAYLAND_DISPLAY"};
    auto p = std::make_unique<test::Program>(o);
    EXPECT_TRUE(p->wait_ready(60)) << p->output();
    return p;
  }

  std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    test::run_in_session(*session_, argv, &out, 20);
    return out;
  }

  // Visible windows of the program.
  std::vector<std::string> windows_of(pid_t pid) {
    return lines_of(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  }

  // The parent of an X window (from xwininfo's tree), or "".
  std::string parent_of(const std::string& window) {
    std::string out;
    test::run_in_session(*session_, {"xwininfo", "-children", "-id", window}, &out, 20);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Parent window id: (0x[0-9a-f]+)"))) return m[1];
    return "";
  }
  std::string root_window() {
    std::string out;
    test::run_in_session(*session_, {"xwininfo", "-root"}, &out, 20);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Window id: (0x[0-9a-f]+)"))) return m[1];
    return "";
  }

  struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  std::optional<Geometry> geometry(const std::string& window) {
    const std::string out = xdotool({"getwindowgeometry", window});
    std::smatch pos, size;
    if (!std::regex_search(out, pos, std::regex("Position: (-?\\d+),(-?\\d+)")) ||
        !std::regex_search(out, size, std::regex("Geometry: (\\d+)x(\\d+)")))
      return std::nullopt;
    return Geometry{std::stoi(pos[1]), std::stoi(pos[2]), std::stoi(size[1]), std::stoi(size[2])};
  }

  test::TempDir app_{"tarvelo-tray-app-"};
  test::TempDir bin_{"tarvelo-tray-bin-"};
  std::unique_ptr<test::DesktopSession> session_;
};

TEST_F(TrayTest, IconEmbedsAClickOpensThePageAndQuitEndsWithZero) {
  auto prog = start({});
  // The page is opened once at start, through the launcher file that goes on
  // to an address with a one-time code: neither the code nor the token is
  // ever on a command line, and the token is nowhere.
  ASSERT_TRUE(eventually([&] { return opened().size() == 1; }, 30)) << prog->output();
  const std::string url = opened()[0];
  ASSERT_EQ(url.rfind("file:///", 0), 0u) << url;
  const std::string launcher = slurp(url.substr(7));
  EXPECT_NE(launcher.find("http://127.0.0.1:" + std::to_string(prog->port()) + "/?code="), std::string::npos)
      << launcher;
  EXPECT_EQ(launcher.find(prog->token()), std::string::npos) << launcher;
  EXPECT_EQ(url.find("code="), std::string::npos);

  // The icon is a window of the program that the tray host took in.
  std::string icon;
  ASSERT_TRUE(eventually(
      [&] {
        auto ws = windows_of(prog->pid());
        if (ws.empty()) return false;
        icon = ws[0];
        return true;
      },
      60))
      << "the icon never showed\n"
      << prog->output();
  const std::string root = root_window();
  EXPECT_TRUE(eventually([&] { auto p = parent_of(icon); return !p.empty() && p != root; }, 30))
      << "the icon was not embedded in the tray";

  // It shows the icon file's picture (blue), not the transparent fallback.
  if (::access("/usr/bin/import", X_OK) == 0) {
    const std::string shot = (bin_.path() / "icon.png").string();
    std::string out;
    bool blue = eventually(
        [&] {
          test::run_in_session(*session_, {"import", "-window", icon, shot}, &out, 20);
          test::run_in_session(*session_, {"convert", shot, "-format", "%[fx:mean.b-mean.r]", "info:"}, &out, 20);
          try {
            return std::stod(out) > 0.2;
          } catch (...) {
            return false;
          }
        },
        20);
    EXPECT_TRUE(blue) << "blue minus red of the icon: " << out;
  }

  // A left click runs "▶ 打开界面": the page opens again. A click that lands
  // while the tray is still placing the icon is lost, as for a user: retry.
  for (int attempt = 0; attempt < 10 && opened().size() < 2; ++attempt) {
    xdotool({"mousemove", "--window", icon, "4", "4", "click", "1"});
    eventually([&] { return opened().size() >= 2; }, 2);
  }
  ASSERT_EQ(opened().size(), 2u) << prog->output();
  EXPECT_EQ(opened()[1], url);

  // The menu: a right click shows it; its second item is "退出 Tarvelo".
  std::optional<Geometry> menu;
  for (int attempt = 0; attempt < 10 && !menu; ++attempt) {
    xdotool({"mousemove", "--window", icon, "4", "4", "click", "3"});
    eventually(
        [&] {
          for (const auto& w : windows_of(prog->pid()))
            if (w != icon) {
              auto g = geometry(w);
              if (g && g->h > 10) menu = g;
            }
          return menu.has_value();
        },
        3);
  }
  ASSERT_TRUE(menu) << "the menu never opened";
  xdotool({"mousemove", std::to_string(menu->x + menu->w / 2), std::to_string(menu->y + menu->h * 3 / 4)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the menu highlights the item under the pointer
  xdotool({"click", "1"});

  EXPECT_EQ(prog->wait_exit(30), std::optional<int>(0)) << prog->output();
  EXPECT_EQ(opened().size(), 2u) << "quitting opens nothing";
}

TEST_F(TrayTest, WithNoTrayFlagTheDesktopGetsNoIcon) {
  auto prog = start({"--no-tray", "--no-browser"});
  ASSERT_TRUE(eventually([&] { return prog->output().find("界面地址: ") != std::string::npos; }, 30))
      << prog->output();
  EXPECT_TRUE(windows_of(prog->pid()).empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(prog->running());
}

}  // namespace
}  // namespace tarvelo
