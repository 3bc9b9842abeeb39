// The program itself: its folders, starting with the desktop, and the
// settings files that were kept because they could not be read.
#include <string>
#include <vector>

#include "core/damaged_files.h"
#include "lib/files.h"
#include "platform/platform.h"
#include "tray/api.h"

namespace tarvelo::api {

namespace {

// What the desktop session starts: the launcher when there is one (so a
// source tree is rebuilt first), else this program; without opening the
// browser, since the tray icon is there to open the page.
std::string autostart_program() {
  if (auto launcher = platform::env("TARVELO_LAUNCHER"); launcher && !launcher->empty()) return *launcher;
  return platform::executable_path();
}
const std::vector<std::string> AUTOSTART_ARGS = {"--no-browser"};

}  // namespace

json BridgeAPI::get_system() {
  const app_dirs::Folders where = folders();
  json out = json::object();
  out["layout"] = app_dirs::layout_name(where.layout);
  out["resource_dir"] = files::path_to_utf8(where.resources);
  out["data_dir"] = files::path_to_utf8(where.state);
  try {
    out["autostart"] = platform::autostart_enabled();
  } catch (const std::exception& e) {
    out["autostart"] = false;
    out["autostart_error"] = e.what();
  }
  out["damaged_files"] = damaged_files::notices();
  return out;
}

json BridgeAPI::set_autostart(const json& enabled) {
  if (!enabled.is_boolean()) return json{{"error", "enabled must be true or false"}};
  try {
    platform::set_autostart(enabled.get<bool>(), autostart_program(), AUTOSTART_ARGS);
    return json{{"ok", true}, {"autostart", platform::autostart_enabled()}};
  } catch (const std::exception& e) {
    return json{{"error", std::string(enabled.get<bool>() ? "无法设置开机自动启动：" : "无法取消开机自动启动：") + e.what()}};
  }
}

}  // namespace tarvelo::api
