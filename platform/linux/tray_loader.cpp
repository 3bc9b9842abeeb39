// The tray, through the tray module: loaded the first time a tray function
// is used on a desktop, never without one (a headless run does not map Qt).
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/modules.h"
#include "platform/linux/tray_module.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

bool has_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

struct Loaded {
  const tray_module::Entry* entry = nullptr;
  std::string why;  // when there is no entry
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    out.entry = static_cast<const tray_module::Entry*>(
        detail::load_module(tray_module::FILE_NAME, tray_module::ENTRY_SYMBOL, out.why));
    if (out.entry && out.entry->version != tray_module::VERSION) {
      out.entry = nullptr;
      out.why = std::string("the tray module ") + tray_module::FILE_NAME + " is not of this version of the program";
    }
    return out;
  }();
  return l;
}

// The module, or nothing (saying why once on standard error).
const tray_module::Entry* module() {
  const Loaded& l = loaded();
  if (!l.entry) {
    static std::once_flag said;
    std::call_once(said, [&] { std::fprintf(stderr, "tray: %s\n", l.why.c_str()); });
  }
  return l.entry;
}

}  // namespace

bool desktop_session() { return has_env("DISPLAY") || has_env("WAYLAND_DISPLAY"); }

bool tray_available() {
  if (!desktop_session()) return false;
  const tray_module::Entry* m = module();
  return m && m->tray_available();
}

void tray_run(const TrayIcon& icon) {
  if (!desktop_session())
    throw Error("cannot show a tray icon: no desktop session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  const tray_module::Entry* m = module();
  if (!m) throw Error("cannot show a tray icon: " + loaded().why);
  const std::string why = m->tray_run(icon);
  if (!why.empty()) throw Error(why);
}

void tray_stop() {
  if (!desktop_session()) return;  // no loop runs, nor will
  // A stop before the loop runs is kept by the module for its next run.
  if (const tray_module::Entry* m = module()) m->tray_stop();
}

void tray_set_menu(const std::vector<TrayMenuItem>& menu) {
  if (!desktop_session()) return;  // no icon is shown, nor will be
  if (const tray_module::Entry* m = module()) m->tray_set_menu(menu);
}

void tray_set_tooltip(const std::string& tooltip) {
  if (!desktop_session()) return;  // no icon is shown, nor will be
  if (const tray_module::Entry* m = module()) m->tray_set_tooltip(tooltip);
}

void tray_notify(const std::string& title, const std::string& message) {
  const tray_module::Entry* m = desktop_session() ? module() : nullptr;
  if (!m) throw Error("no tray icon is shown");
  const std::string why = m->tray_notify(title, message);
  if (!why.empty()) throw Error(why);
}

}  // namespace tarvelo::platform
