// A real X desktop for tests: Xvfb on a free display, the fluxbox window
// manager (which also hosts the XEmbed tray), a private D-Bus session, and
// HOME / XDG_* in a temporary folder. Also starts Chromium on a URL.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/program.h"

namespace tarvelo::test {

// Why a desktop session cannot be had here (a missing program), or nothing.
std::optional<std::string> desktop_unavailable();

class DesktopSession {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    bool window_manager = true;
    bool dbus = true;
    // Put DISPLAY, HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS into this
    // process's environment too (so in-process X clients find the display).
    bool export_env = true;
  };
  DesktopSession();
  explicit DesktopSession(Options o);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::filesystem::path& home() const { return home_.path(); }
  // DISPLAY, HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
  // XDG_RUNTIME_DIR and (with dbus) DBUS_SESSION_BUS_ADDRESS.
  std::map<std::string, std::string> env() const;
  int width() const { return opts_.width; }
  int height() const { return opts_.height; }

 private:
  Options opts_;
  TempDir home_{"tarvelo-desktop-"};
  std::string display_;
  pid_t xvfb_ = -1, wm_ = -1, dbus_ = -1;
  std::string dbus_address_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// Runs a command with the session's environment; its exit status (or -1).
int run_in_session(const DesktopSession& s, const std::vector<std::string>& argv,
                   std::string* output = nullptr, double timeout_seconds = 20);

// Visible windows of the session by title (as xdotool finds them): the X
// window ids of those whose title holds `name`; the last one of them, waiting
// up to `seconds` for one to appear ("" when none did).
std::vector<std::string> windows_named(const DesktopSession& s, const std::string& name);
std::string wait_window_named(const DesktopSession& s, const std::string& name, double seconds);
// The title of the window with the focus.
std::string active_title(const DesktopSession& s);
// Gives the focus to the visible window whose title holds `name`, as a click
// into it would; false when it never got it.
bool activate(const DesktopSession& s, const std::string& name);
// A window's rectangle on the screen (its client area).
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowRect> window_rect(const DesktopSession& s, const std::string& id);

class Chromium {
 public:
  struct Options {
    int x = 0, y = 0, width = 1280, height = 800;
    std::vector<std::string> extra_args;
  };
  Chromium(const DesktopSession& s, const std::string& url);
  Chromium(const DesktopSession& s, const std::string& url, Options o);
  ~Chromium();  // SIGTERM, SIGKILL after a grace period
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Waits until a visible Chromium window is mapped; its X window id.
  std::optional<unsigned long> wait_window(double timeout_seconds = 40);
  pid_t pid() const { return pid_; }

 private:
  const DesktopSession& session_;
  TempDir profile_{"tarvelo-chromium-"};
  pid_t pid_ = -1;
};

}  // namespace tarvelo::test
