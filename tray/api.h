// The object behind the bridge routes, and the configuration store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/resume_manager.h"
#include "lib/json_text.h"

namespace tarvelo::api {

// Keys whose non-empty text values are stored protected in config.json.
inline constexpr const char* PROTECTED_KEYS[] = {"api_key", "token", "auth_token"};

// The nine defaults of the configuration, in their order.
json config_defaults();

// The stored object of config.json with protected values turned clear;
// nothing when the file is missing or cannot be read as a JSON object.
std::optional<json> read_config_file();

// The one lock of config.json's read-modify-writes. The store's writing
// operations take it; any other code that reads the file and writes it back
// holds it across both (it is recursive, so the store's operations may be
// called while holding it).
std::recursive_mutex& config_mutex();

class BridgeAPI {
 public:
  BridgeAPI();

  // Operations, in the order of declaration of the bridge.
  json get_config();
  void save_config(const json& data);
  json get_status();
  std::string get_resume();
  void save_setting(const std::string& key, const json& value);
  json read_job();
  // `data_json` is what the page sent as `data`: normally a JSON text; the
  // empty values (empty object or list, 0, false, null) count as "{}".
  json run_pipeline_step(const json& step, const json& data_json);
  json get_logs(std::int64_t count = 200);
  json call_api(const json& method, const json& endpoint, const json& body);
  void save_auth(const json& email, const json& token);
  json get_auth();
  void clear_auth();

  // Beyond the route table: one call runs a whole job; the progress of the
  // running job-description reading.
  json process_job(const json& body);
  json read_job_progress();

  core::ResumeManager resume_mgr;
};

}  // namespace tarvelo::api
