/*
 * Finds a module file by absolute path, opens it with dlopen and calls its entry function, whose
 * pointer goes to the caller. load_module holds one lock across lookup and load, so concurrent
 * callers wait and share one attempt. Failures are cached like successes: a module installed later
 * is not seen by the running process.
 */
#include "platform/linux/modules.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/platform.h"

namespace tarvelo::platform::detail {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> candidates(const std::string& file) {
  std::vector<fs::path> out;
  fs::path dir;
  try {
    dir = fs::path(executable_path()).parent_path();
  } catch (const std::exception&) {
    return out;
  }
  if (!dir.is_absolute()) return out;
  out.push_back(dir / file);
  out.push_back((dir / TARVELO_MODULE_DIR_FROM_PROGRAM / file).lexically_normal());
  return out;
}

struct Loaded {
  const void* entry = nullptr;
  std::string why;
};

Loaded load(const std::string& file, const char* symbol) {
  Loaded l;
  std::string tried;
  for (const auto& path : candidates(file)) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // A file that exists but fails to open ends the search; the next candidate is not tried.
    // RTLD_NOW reports unresolved functions here, not at their first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      l.why = "the module " + path.string() + " cannot be loaded: " + (e ? e : "unknown error");
      return l;
    }
    using EntryFn = const void* (*)();
    auto fn = reinterpret_cast<EntryFn>(::dlsym(handle, symbol));
    l.entry = fn ? fn() : nullptr;
    if (!l.entry) l.why = "the module " + path.string() + " has no entry point " + symbol;
    return l;  // kept loaded either way: libraries such as Qt do not take being unloaded well
  }
  l.why = "the module " + file + " is not installed (looked for " + tried + ")";
  return l;
}

}  // namespace

const void* load_module(const std::string& file, const char* symbol, std::string& why) {
  static std::mutex mu;
  static std::map<std::string, Loaded> loaded;
  std::lock_guard lock(mu);
  auto it = loaded.find(file);
  // The file name alone is the key: a later call gets the first result, whatever symbol it passes.
  if (it == loaded.end()) it = loaded.emplace(file, load(file, symbol)).first;
  why = it->second.why;
  return it->second.entry;
}

}  // namespace tarvelo::platform::detail
