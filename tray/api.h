// The object behind the bridge routes: a thin front, each operation one
// concern (settings and account: api.cpp over core/config_store; the
// pipeline steps: api_pipeline.cpp; status, logs and relay: api_status.cpp;
// the job-description reading: api_read_job.cpp; the job history:
// api_history.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/history.h"
#include "core/resume_manager.h"
#include "lib/json_text.h"

namespace tarvelo::api {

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
