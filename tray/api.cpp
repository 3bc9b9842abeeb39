// The bridge's settings, account and resume operations, over the
// configuration store (core/config_store) and the resume vault. The other
// operations of BridgeAPI live beside this file, one concern each:
// api_pipeline.cpp, api_status.cpp, api_read_job.cpp, api_history.cpp.
#include "tray/api.h"

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "core/config_store.h"
#include "core/pipeline.h"
#include "lib/log.h"
#include "lib/truthy.h"

namespace tarvelo::api {

namespace {

// The settings that decide where AI steps go and how: failures counted under
// the old values say nothing about the new ones.
constexpr const char* AI_ROAD_KEYS[] = {"provider", "api_key", "model", "api_base", "api_url", "json_mode"};

bool changes_ai_road(const json& before, const json& after) {
  for (const char* k : AI_ROAD_KEYS) {
    const bool had = before.contains(k), has = after.contains(k);
    if (had != has || (has && before[k] != after[k])) return true;
  }
  return false;
}

// Ends the breaker's pause when a saved change concerns the AI road.
void reset_breaker_on_change(const json& before, const json& after) {
  if (!changes_ai_road(before, after)) return;
  const pipeline::BreakerState b = pipeline::breaker_state();
  if (b.failures == 0 && b.paused_until == 0) return;
  pipeline::breaker_reset();
  write_log_line("[Tarvelo] AI 服务的设置改了，暂停保护已解除");
}

}  // namespace

BridgeAPI::BridgeAPI()
    : resume_mgr(),
      history(std::make_shared<history::Store>(history::default_path())),
      versions(std::make_shared<resume_versions::Store>(resume_versions::default_path(),
                                                        [this] { return resume_mgr._get_key(); })) {}

json BridgeAPI::get_config() { return config_store::get_config(); }

void BridgeAPI::save_config(const json& data) {
  if (!data.is_object()) throw std::invalid_argument(std::string("设置必须是一个 JSON 对象，而不是 ") + data.type_name());
  json before, after;
  config_store::update([&](json& cfg, std::set<std::string>& changed) {
    before = cfg;
    for (auto& [k, v] : data.items()) {
      cfg[k] = v;
      changed.insert(k);
    }
    after = cfg;
  });
  reset_breaker_on_change(before, after);
}

void BridgeAPI::save_setting(const std::string& key, const json& value) {
  if (key == "resume_text") {
    if (!value.is_string())
      throw SettingsRefused(std::string("简历必须是文本，而不是 ") + value.type_name() + "，未保存");
    _store_resume(value.get<std::string>());
    return;
  }
  json before, after;
  config_store::update([&](json& cfg, std::set<std::string>& changed) {
    before = cfg;
    cfg[key] = value;
    changed.insert(key);
    after = cfg;
  });
  reset_breaker_on_change(before, after);
}

void BridgeAPI::_store_resume(const std::string& text, const std::function<void()>& first) {
  // A failure is never reported as success, and a refusal writes nothing:
  // the vault is written only once the configuration's bounds are known to
  // hold, and the marker is stored only for a resume the vault holds.
  const bool had_resume = resume_mgr.is_cached();
  std::string previous;
  bool vault_written = false;
  try {
    config_store::update(
        [](json& cfg, std::set<std::string>& changed) {
          cfg["resume_text"] = "encrypted";
          changed.insert("resume_text");
        },
        [&] {
          if (first) first();
          previous = had_resume ? resume_mgr.load() : "";
          if (!resume_mgr.save(text)) throw SaveFailed("简历未能加密保存，原来的简历保持不变（详见运行日志）");
          vault_written = true;
        });
  } catch (...) {
    if (vault_written) {
      // The configuration was not written: the resume it marks is the old one.
      if (!previous.empty())
        resume_mgr.save(previous);
      else if (!had_resume)
        resume_mgr.clear();
    }
    throw;
  }
}

void BridgeAPI::save_auth(const json& email, const json& token) {
  config_store::update([&](json& cfg, std::set<std::string>& changed) {
    cfg["auth_email"] = email;
    cfg["auth_token"] = token;
    changed.insert({"auth_email", "auth_token"});
  });
}

json BridgeAPI::get_auth() {
  json cfg = config_store::get_config();
  json email = cfg.contains("auth_email") ? cfg["auth_email"] : json("");
  json token = cfg.contains("auth_token") ? cfg["auth_token"] : json("");
  if (!is_empty_value(email) && !is_empty_value(token)) return json::object({{"email", email}, {"token", token}});
  return json::object();
}

void BridgeAPI::clear_auth() {
  config_store::update([](json& cfg, std::set<std::string>&) {
    cfg.erase("auth_email");
    cfg.erase("auth_token");
  });
}

std::string BridgeAPI::get_resume() { return resume_mgr.load(); }

}  // namespace tarvelo::api
