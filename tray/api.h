// The object behind the bridge routes: a thin front, each operation one
// concern (settings and account: api.cpp over core/config_store; the
// pipeline steps: api_pipeline.cpp; status, logs and relay: api_status.cpp;
// the job-description reading: api_read_job.cpp; the job history:
// api_history.cpp; the resume's named versions: api_resume_versions.cpp; the
// program itself: api_system.cpp; the recruiters' replies: api_replies.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config_store.h"
#include "core/history.h"
#include "core/resume_manager.h"
#include "core/resume_versions.h"
#include "lib/json_text.h"

namespace tarvelo::send_loop {
class SendLoop;
}
namespace tarvelo::reply_service {
class ReplyService;
}

namespace tarvelo::api {

// A request's query parameters, as the server parsed them.
using QueryParams = std::multimap<std::string, std::string>;

// A file the page downloads.
struct Download {
  std::string content_type;
  std::string filename;
  std::string body;
};

// A setting refused before anything was stored (a bound of the store
// broken, a value of the wrong kind): the route answers 400 with the message.
using SettingsRefused = config_store::Refused;
// A save that failed on the way (the resume vault could not store it): the
// route answers 500 with the message.
class SaveFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

  // Beyond the route table: one call runs a whole job (its answer, once
  // recorded, carries "history": {"job_key", "run_id"}); the progress of the
  // running job-description reading.
  json process_job(const json& body);
  json read_job_progress();

  // Where the running whole job stands: {"running", "step" ("P1".."P5",
  // "P5-rewrite"), "round", "elapsed", "cancelling"}; and its cancel (it
  // stops before its next step). A cancel of a reading stops it at its next
  // action. Both answer {"ok": true, "running": whether something ran}.
  json process_job_progress();
  json process_job_cancel();
  json read_job_cancel();
  // A new opener for a job that went through: P4's rewrite from `material`
  // (P3's result), the user's optional `instruction` and the resume, then one
  // P5 check of it: {"opener": text, "check": P5's result}, or an error object
  // in words. With the "job_key" (and "run_id") that the whole job's answer
  // gave under "history", the opener is recorded with that job.
  json regenerate_opener(const json& body);
  // Ends the pause of the AI steps and clears the count of failures.
  json reset_breaker();
  // One tiny chat request with the provider settings of `body` (as the page
  // holds them, saved or not): {"ok": true, "reply", "model", "url"} or
  // {"ok": false, "error", "detail"}.
  json test_provider(const json& body);

  // The program itself (tray/api_system.cpp): where its resources and the
  // user's files are, whether it starts with the desktop, and the settings
  // files that were kept because they could not be read. set_autostart takes
  // true or false and answers {"ok": true, "autostart": …} or an error object.
  json get_system();
  json set_autostart(const json& enabled);

  // The job history (tray/api_history.cpp): the list (newest first, with a
  // total and today's counts), one job with its runs, deleting one or all
  // (only with "confirm": true; without, the question to ask), the export.
  json history_list(const QueryParams& params);
  json history_job(const std::string& key);
  json history_delete(const json& body);
  Download history_export(const QueryParams& params);
  // The statistics of greetings and replies (core/history_stats.h) over
  // ?days=N (1 to 36500; 7 when absent) or ?days=all.
  json history_stats(const QueryParams& params);

  // The resume's named versions (tray/api_resume_versions.cpp): the list
  // (newest first, without the texts, each marked when it is the current
  // resume), one version with its text, a new version ({name, text,
  // source}), a new name ({id, name}), deleting one ({id}; only with
  // "confirm": true, without it the question to ask), and making one the
  // current resume ({id}; the resume it replaces is kept as a version first
  // unless one holds it already). Expected failures answer an error object.
  json resume_versions_list();
  json resume_version_get(const std::string& id);
  json resume_version_save(const json& body);
  json resume_version_rename(const json& body);
  json resume_version_delete(const json& body);
  json resume_version_use(const json& body);

  // The send loop (tray/api_send_loop.cpp): its state for the page, and the
  // page's controls. Each answers {"ok": true, ...} or {"ok": false, "error"}.
  json send_loop_status();
  // The sites whose profiles the program found: {ok, sites: [{site, name,
  // user_file, replaces, error}]}, the page's list of recruiting sites.
  json sites();
  json send_loop_start(const json& body);  // {mode, max_jobs, min_score, acknowledge_auto}
  // 检查网站 on the live page: {allow_chat}; {ok, report} with its picture.
  json send_loop_check(const json& body);
  json send_loop_last_check();
  json send_loop_stop();
  json send_loop_pause();
  json send_loop_resume();
  json send_loop_approve(const json& body);  // {opener}: the edited text, when edited
  json send_loop_skip();

  // The recruiters' replies (tray/api_replies.cpp): the list ({status,
  // offset, limit} of the query; newest first, with the total), a drafted
  // answer ({id}) or follow-up ({job_key}), an approved send ({id, text} or
  // {job_key, text}; done on the desk's thread, the answer comes at once and
  // the state follows), ignoring one ({id}), accepting a resume request
  // ({id}), the jobs to follow up, and the desk's state and switch ({action:
  // "on"|"off"|"run", interval_minutes, follow_up_days}).
  json replies_list(const QueryParams& params);
  json replies_draft(const json& body);
  json replies_send(const json& body);
  json replies_ignore(const json& body);
  json replies_accept_resume(const json& body);
  json follow_ups();
  json reply_desk_state();
  json reply_desk_control(const json& body);
  // The desk itself, made (and its thread started) at the first use.
  reply_service::ReplyService& reply_desk();

  core::ResumeManager resume_mgr;
  // Opened with the bridge; shared with whatever else records jobs.
  std::shared_ptr<history::Store> history;
  // The resume's versions, under the vault's key.
  std::shared_ptr<resume_versions::Store> versions;

 private:
  send_loop::SendLoop& loop();
  std::shared_ptr<send_loop::SendLoop> loop_;
  std::mutex loop_mu_;
  std::shared_ptr<reply_service::ReplyService> desk_;
  std::mutex desk_mu_;
  // Makes `text` the resume: the vault and the marker "resume_text":
  // "encrypted" in the configuration. Every bound of the configuration is
  // checked first (SettingsRefused: nothing written); then `first`, when
  // given, runs (what it raises stops everything before the vault is
  // touched); then the vault is written (SaveFailed) and the configuration.
  // When the configuration cannot be written after all, the vault gets back
  // the resume it held.
  void _store_resume(const std::string& text, const std::function<void()>& first = {});
  // What the page's runs record in the history; a failure is logged, never raised.
  void _record_step(const std::string& step, const json& kept, const json& result);
  // The job and run a whole job was recorded as, when it was.
  std::optional<history::Recorded> _record_job(const json& body, const json& resume, const json& result);
  // Another opener ("换一个") with its check, as a run of the job `body`
  // names ("job_key", and "run_id": the whole job it follows).
  void _record_regenerate(const json& body, const json& answer);
  void _record_reading(const std::string& text, const json& details);
};

// Told of every change of the send loop's state (its status as the page
// sees it); the tray's menu follows it.
void set_send_loop_listener(std::function<void(const json& status)> listener);
// Told of every change of the reply desk's state (with "new_replies"); the
// tray's badge follows it.
void set_reply_desk_listener(std::function<void(const json& state)> listener);

}  // namespace tarvelo::api
