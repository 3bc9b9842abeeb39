// The tray, through the tray module: loaded the first time a tray function
// is used on a desktop, never without one (a headless run does not map Qt).
// The module is looked for by absolute path only: beside the program (the
// build, a portable folder), then in the lib folder of an installed program.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>
#include <vector>

#include "platform/linux/tray_module.h"
#include "platform/platform.h"

namespace tarvelo::platform {

namespace {

namespace fs = std::filesystem;

bool has_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  fs::path dir;
  try {
    dir = fs::path(executable_path()).parent_path();
  } catch (const std::exception&) {
    return out;
  }
  if (!dir.is_absolute()) return out;
  out.push_back(dir / tray_module::FILE_NAME);
  out.push_back((dir / TARVELO_MODULE_DIR_FROM_PROGRAM / tray_module::FILE_NAME).lexically_normal());
  return out;
}

struct Loaded {
  const tray_module::Entry* entry = nullptr;
  std::string why;  // when there is no entry
};

const Loaded& loaded() {
  static Loaded l;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tried;
    for (const auto& path : module_candidates()) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) {
        tried += (tried.empty() ? "" : ", ") + path.string();
        continue;
      }
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        const char* e = ::dlerror();
        l.why = "the tray module " + path.string() + " cannot be loaded: " + (e ? e : "unknown error");
        return;
      }
      using EntryFn = const tray_module::Entry* (*)();
      auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, tray_module::ENTRY_SYMBOL));
      const tray_module::Entry* entry = fn ? fn() : nullptr;
      if (!entry || entry->version != tray_module::VERSION) {
        l.why = "the tray module " + path.string() + " is not of this version of the program";
        return;  // kept loaded: Qt does not take being unloaded well
      }
      l.entry = entry;
      return;
    }
    l.why = "the tray module is not installed (looked for " + tried + ")";
  });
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

void tray_notify(const std::string& title, const std::string& message) {
  const tray_module::Entry* m = desktop_session() ? module() : nullptr;
  if (!m) throw Error("no tray icon is shown");
  const std::string why = m->tray_notify(title, message);
  if (!why.empty()) throw Error(why);
}

}  // namespace tarvelo::platform
