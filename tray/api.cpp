// The bridge's settings, account and resume operations, over the
// configuration store (core/config_store) and the resume vault. The other
// operations of BridgeAPI live beside this file, one concern each:
// api_pipeline.cpp, api_status.cpp, api_read_job.cpp, api_history.cpp.
#include "tray/api.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "core/config_store.h"
#include "lib/truthy.h"

namespace tarvelo::api {

BridgeAPI::BridgeAPI()
    : resume_mgr(), history(std::make_shared<history::Store>(history::default_path())) {}

json BridgeAPI::get_config() { return config_store::get_config(); }

void BridgeAPI::save_config(const json& data) {
  if (!data.is_object()) throw std::invalid_argument(std::string("the settings must be an object, not ") + data.type_name());
  config_store::update([&](json& cfg, std::set<std::string>& changed) {
    for (auto& [k, v] : data.items()) {
      cfg[k] = v;
      changed.insert(k);
    }
  });
}

void BridgeAPI::save_setting(const std::string& key, const json& value) {
  config_store::update([&](json& cfg, std::set<std::string>& changed) {
    if (key == "resume_text") {
      // The vault reports its own failure; the marker is stored either way.
      resume_mgr.save(value);
      cfg["resume_text"] = "encrypted";
    } else {
      cfg[key] = value;
    }
    changed.insert(key);
  });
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
