#include "tray/api.h"

#include <stdexcept>

namespace tarvelo::api {

// ====================================================================
// Configuration store, account, resume (config.json)
// ====================================================================
// (built by the shell work; placeholder until then)

// ====================================================================
// Pipeline-step service and the whole job
// ====================================================================
json BridgeAPI::run_pipeline_step(const json&, const json&) { throw std::logic_error("pipeline-step service not built yet"); }
json BridgeAPI::process_job(const json&) { throw std::logic_error("process-job not built yet"); }

// ====================================================================
// Status, logs, backend relay
// ====================================================================
json BridgeAPI::get_status() { throw std::logic_error("status not built yet"); }
json BridgeAPI::get_logs(std::int64_t) { throw std::logic_error("logs not built yet"); }
json BridgeAPI::call_api(const json&, const json&, const json&) { throw std::logic_error("relay not built yet"); }

// ====================================================================
// Reading the job description off the screen
// ====================================================================
json BridgeAPI::read_job() { throw std::logic_error("read-job not built yet"); }
json BridgeAPI::read_job_progress() { throw std::logic_error("read-job progress not built yet"); }

}  // namespace tarvelo::api
