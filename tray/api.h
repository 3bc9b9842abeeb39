// The object behind the bridge routes, and the configuration store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/history.h"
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

// A request's query parameters, as the server parsed them.
using QueryParams = std::multimap<std::string, std::string>;

// A file the page downloads.
struct Download {
  std::string content_type;
  std::string filename;
  std::string body;
};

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

  // The job history (tray/api_history.cpp): the list (newest first, with a
  // total and today's counts), one job with its runs, deleting one or all
  // (only with "confirm": true; without, the question to ask), the export.
  json history_list(const QueryParams& params);
  json history_job(const std::string& key);
  json history_delete(const json& body);
  Download history_export(const QueryParams& params);

  core::ResumeManager resume_mgr;
  // Opened with the bridge; shared with whatever else records jobs.
  std::shared_ptr<history::Store> history;

 private:
  // What the page's runs record in the history; a failure is logged, never raised.
  void _record_step(const std::string& step, const json& kept, const json& result);
  void _record_job(const json& body, const json& resume, const json& result);
  void _record_reading(const std::string& text, const json& details);
};

}  // namespace tarvelo::api
