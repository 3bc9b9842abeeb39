#include "core/config_store.h"

#include <algorithm>

#include <cstdint>
#include <map>
#include <vector>

#include "core/damaged_files.h"
#include "lib/b64.h"
#include "lib/files.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::config_store {

namespace {

constexpr const char* PROTECTED_PREFIX = "protected:v1:";

files::fs::path config_path() { return state_dir() / "config.json"; }

bool is_protected_key(const std::string& key) {
  for (const char* k : PROTECTED_KEYS)
    if (key == k) return true;
  return false;
}

std::string seal(const std::string& clear) {
  const auto sealed = platform::protect(std::vector<std::uint8_t>(clear.begin(), clear.end()));
  return PROTECTED_PREFIX + b64::encode(std::string(sealed.begin(), sealed.end()));
}

// The clear text of a stored value; nothing when it is in protected form but
// cannot be turned back.
std::optional<std::string> unseal(const std::string& stored) {
  const std::string prefix = PROTECTED_PREFIX;
  if (stored.compare(0, prefix.size(), prefix) != 0) return stored;  // plain (older files)
  try {
    const std::string raw = b64::decode(stored.substr(prefix.size()));
    const auto clear = platform::unprotect(std::vector<std::uint8_t>(raw.begin(), raw.end()));
    std::string text(clear.begin(), clear.end());
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Sealed texts that could not be turned back, by key.
using Unreadable = std::map<std::string, std::string>;

// The stored object with protected values turned clear (unreadable ones as ""
// and recorded in `unreadable`); nothing when the file is missing or is not a
// JSON object.
std::optional<json> read_stored(Unreadable* unreadable) {
  const auto path = config_path();
  json obj;
  try {
    if (!files::exists(path)) return std::nullopt;
    obj = json_text::parse(files::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!obj.is_object()) return std::nullopt;
  for (const char* key : PROTECTED_KEYS) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    const std::string stored = it->get<std::string>();
    if (auto clear = unseal(stored)) {
      *it = *clear;
    } else {
      *it = "";
      if (unreadable) (*unreadable)[key] = stored;
    }
  }
  return obj;
}

// The configuration (defaults overlaid with the stored object).
json current_config(Unreadable* unreadable) {
  json cfg = config_defaults();
  if (auto stored = read_stored(unreadable))
    for (auto& [k, v] : stored->items()) cfg[k] = v;
  return cfg;
}

int depth_of(const json& v, int limit) {
  if (!v.is_structured()) return 0;
  if (limit <= 0) return 1;  // deeper than anyone asks; stop counting
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item, limit - 1));
  return deepest + 1;
}

// Raises Refused when `cfg` breaks a bound.
void check_bounds(const json& cfg) {
  if (cfg.size() > MAX_KEYS)
    throw Refused("设置项太多（" + std::to_string(cfg.size()) + " 个，最多 " + std::to_string(MAX_KEYS) + " 个），未保存");
  for (const auto& [k, v] : cfg.items())
    if (depth_of(v, MAX_DEPTH) > MAX_DEPTH)
      throw Refused("设置项 " + k + " 嵌套超过 " + std::to_string(MAX_DEPTH) + " 层，未保存");
}

// The text of config.json for the whole configuration, protected values
// sealed, every bound checked (Refused); nothing is written. A protected key
// that read as "" because its sealed text could not be turned back keeps
// that text unless `changed` names the key (a new value was stored). A new
// value of a protected key must be a text: anything else would be stored
// unsealed.
std::string render_config(const json& cfg, const Unreadable& unreadable, const std::set<std::string>& changed) {
  json out = json::object();
  for (auto& [k, v] : cfg.items()) {
    if (is_protected_key(k) && changed.count(k) && !v.is_string())
      throw Refused("设置项 " + k + " 必须是文字，而不是 " + v.type_name() + "，未保存");
    if (is_protected_key(k) && v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      auto kept = unreadable.find(k);
      if (text.empty() && kept != unreadable.end() && !changed.count(k))
        out[k] = kept->second;
      else if (!text.empty())
        out[k] = seal(text);
      else
        out[k] = v;
    } else {
      out[k] = v;
    }
  }
  check_bounds(out);
  std::string text = json_text::dumps_indent2(out);
  if (text.size() > MAX_FILE_BYTES)
    throw Refused("设置文件将超过 1 MiB（" + std::to_string(text.size()) + " 字节），未保存");
  return text;
}

}  // namespace

json config_defaults() {
  // Built once: every read of the configuration starts from a copy.
  static const json defaults = json::object({
      {"daily_limit", 85},
      {"time_windows", json::array({json::array({"09:10", "10:10"}), json::array({"13:50", "14:50"}),
                                    json::array({"19:40", "20:40"}), json::array({"21:30", "22:30"})})},
      {"dry_run", false},
      {"api_url", ""},
      {"token", ""},
      {"provider", NO_PROVIDER},
      {"api_key", ""},
      {"model", ""},
      {"api_base", ""},
  });
  return defaults;
}

std::optional<json> read_config_file() { return read_stored(nullptr); }

json get_config() { return current_config(nullptr); }

std::recursive_mutex& config_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

std::optional<std::string> keep_if_damaged() {
  std::lock_guard lock(config_mutex());
  return damaged_files::keep_if_damaged(config_path(), /*object_required=*/true, "设置文件",
                                        "现在使用默认设置；原来的设置可以从该文件找回");
}

void update(const std::function<void(json& cfg, std::set<std::string>& changed)>& change,
            const std::function<void()>& before_write) {
  std::lock_guard lock(config_mutex());
  Unreadable unreadable;
  json cfg = current_config(&unreadable);
  std::set<std::string> changed;
  change(cfg, changed);
  const std::string text = render_config(cfg, unreadable, changed);
  // A file that read as the defaults because it is damaged is kept, not
  // overwritten; when it cannot be kept, nothing is written.
  keep_if_damaged();
  if (before_write) before_write();
  files::write_file_atomic(config_path(), text, /*secret=*/true);
}

}  // namespace tarvelo::config_store
