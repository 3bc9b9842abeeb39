// Starting with the desktop session: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/tarvelo.desktop, which desktop sessions run at
// login.
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/user_dirs.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

namespace fs = std::filesystem;

fs::path autostart_file() { return user_dirs::xdg("XDG_CONFIG_HOME", ".config") / "autostart" / "tarvelo.desktop"; }

// One argument of the Exec key. An argument with a reserved character is
// quoted, with ", `, $ and \ escaped inside the quotes; then the value is
// escaped as a desktop entry string (\ as \\), and % is doubled so that no
// field code is seen in it.
std::string exec_argument(const std::string& arg) {
  if (arg.find_first_of("\n\r") != std::string::npos)
    throw Error("cannot write a line break into the autostart entry: \"" + arg + "\"");
  const bool quote = arg.empty() || arg.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

bool autostart_enabled() {
  const fs::path file = autostart_file();
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  const std::string text = read_file(file);
  bool in_entry = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

void set_autostart(bool enabled, const std::string& program, const std::vector<std::string>& args) {
  const fs::path file = autostart_file();
  if (!enabled) {
    remove_file(file);
    return;
  }
  std::string exec = exec_argument(program);
  for (const auto& a : args) exec += " " + exec_argument(a);
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarvelo\n"
      "Comment=Tarvelo · AI求职助理\n"
      "Exec=" + exec + "\n"
      "Icon=tarvelo\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throw Error("cannot create folder " + file.parent_path().string() + ": " + ec.message());
  replace_file(file, entry, false);
}

}  // namespace tarvelo::platform
