// The step dispatcher of the AI pipeline: the seven prompt steps P1..P7, the
// choice between the backend and a directly configured chat provider, the
// pipeline's circuit breaker, and the one-call job pipeline.
//
// Every step goes through _call_api. Steps return the JSON value that the
// backend or the provider produced, unchanged, or an error object
// {"error": message}. While the breaker is open they return
// {"error": "breaker_open", "retry_after": <end of the pause>}.
//
// Raised to the caller (not returned): an address that cannot be made into a
// request (http::BadRequest), a direct-road message builder meeting a value
// that is not text, and run_prompt's argument errors.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::pipeline {

// ------------------------------------------------------------------ backend

// The built-in backend address, used when TARVELO_API is not set. It lies under
// a reserved domain, so nothing leaves the machine until a real backend is
// configured.
inline constexpr const char* DEFAULT_API_BASE = "https://api.tarvelo.example";

// The backend in use and why: TARVELO_API when it is set (read once, on
// first use, and kept for the life of the process); else the address the
// user saved as `api_url` (read at every call, so a change applies at once);
// else DEFAULT_API_BASE.
struct BackendBase {
  std::string url;
  std::string source;   // "env" (TARVELO_API), "setting" (api_url) or "default"
  std::string problem;  // why `url` may not be used (a saved address that is
                        // not https, nor http to this computer); "" when it may
};
BackendBase backend_base();
// The same, with `tarvelo_api` standing for TARVELO_API (the relay reads the
// variable at every call).
BackendBase backend_base_with(const std::optional<std::string>& tarvelo_api);
// backend_base().url.
std::string API_BASE();
// Test hook: reads TARVELO_API again (tests run in one process).
void reload_api_base();
// Whether `url` may carry the resume: https, or http to this computer
// (localhost, 127.0.0.0/8, [::1]).
bool is_safe_base(const std::string& url);

// ------------------------------------------------------------------ breaker

inline constexpr int BREAKER_THRESHOLD = 3;
inline constexpr double BREAKER_PAUSE_SECONDS = 1800;

// The one breaker of the process, shared by both roads and all steps. `mu`
// guards both fields; it is never held during a request.
struct Breaker {
  std::mutex mu;
  long long failures = 0;
  double paused_until = 0;
};
extern Breaker _breaker;

struct BreakerState {
  long long failures;
  double paused_until;
};
// Both fields, read together under the breaker's lock.
BreakerState breaker_state();
// Ends a pause and clears the count: the user changed the settings the
// failures were about, or asked for it on the page.
void breaker_reset();
// Test hook.
void breaker_set(long long failures, double paused_until);

// ------------------------------------------------------------------ providers

struct ProviderEntry {
  std::string base_url;
  std::string default_model;
};
// Known chat-completions services, by provider name. "local" is an
// OpenAI-compatible server on this computer (Ollama, LM Studio), which needs
// no key.
extern const std::map<std::string, ProviderEntry> PROVIDER_CONFIGS;
inline constexpr const char* LOCAL_PROVIDER = "local";

// The provider settings of config.json ("provider", "api_key", "model",
// "api_base"); empty text means "not set". The provider "none" (the default)
// means that no AI service has been chosen.
struct ProviderConfig {
  std::string provider = "none";
  std::string api_key;
  std::string model;
  std::string api_base;
  // "json_mode": ask for a JSON object reply (response_format json_object).
  bool json_mode = false;
};

// Whether an AI service has been chosen: any provider but "none".
bool is_chosen(const ProviderConfig& cfg);

// Whether steps go straight to the provider: any chosen provider other than
// "custom" and "" (which name the backend). A provider without the key it
// needs still takes this road, which then answers that the key is missing:
// the job never goes to a service the user did not choose.
bool is_direct(const ProviderConfig& cfg);

// What every step answers while no AI service is chosen, without any request.
inline constexpr const char* NO_SERVICE_ERROR = "还没有选择 AI 服务：请到“设置”选择一个";
// Whether `answer` is that answer.
bool is_no_service_answer(const json& answer);

// Where the steps of `cfg` go, for the page: `road` "none", "direct" or
// "backend"; `url` the address a step is posted to (the provider's
// chat-completions address, or the backend's base); `problem` why a step
// would be refused before anything is sent ("" when it would go).
struct Road {
  std::string road;
  std::string url;
  std::string problem;
};
Road road_of(const ProviderConfig& cfg);

// Reads the four settings afresh through the configuration store; the
// defaults when config.json is missing, unreadable or not an object.
ProviderConfig _load_provider_config();

inline constexpr double BACKEND_TIMEOUT = 60;
inline constexpr double PROVIDER_TIMEOUT = 120;

// One chat-completions request (system + user message) to the configured
// provider; the reply's content parsed as JSON, or {"content": text}.
json _call_llm(const std::string& system_prompt, const json& user_message,
               const ProviderConfig& provider_cfg, double temperature = 0.7);

// One tiny chat request to the provider of `cfg`, outside the breaker (it is
// neither tested nor changed): {"ok": true, "reply": text, "model": name,
// "url": address} or {"ok": false, "error": Chinese, "detail": technical}.
json test_connection(const ProviderConfig& cfg);
inline constexpr double TEST_TIMEOUT = 30;

// ------------------------------------------------------------------ dispatcher

// Direct-road user-message builders, by step name. A builder returns the text
// of the user message (or, for the steps that pass a payload value unchanged,
// that value itself).
extern const std::map<std::string, std::function<json(const json&)>> _STEP_MSG;

json _call_api(const std::string& endpoint, json payload, double timeout = BACKEND_TIMEOUT,
               int prompt_version = 2);

// The seven steps. Arguments go into the payload as received.
json flash_screen(const json& card_fields);
json jd_parse(const json& jd_text);
json semantic_bridge(const json& jd_parsed, const json& resume_text);
json generate_opener(const json& material, const json& resume_text,
                     const std::optional<json>& experiment_id = std::nullopt,
                     const std::optional<json>& variant_id = std::nullopt);
json harness_check(const json& opener);
json check_reply(const json& reply_text, const std::optional<json>& context = std::nullopt);
json generate_resume(const json& jd_text, const json& resume_text);

// Runs the step `prompt_name` with the named arguments of `kwargs` (an
// object). An unknown name gives {"error": "unknown prompt: <name>"}; an
// argument the step does not take, or a missing required one, raises
// std::invalid_argument.
json run_prompt(const std::string& prompt_name, const json& kwargs);

// ------------------------------------------------------------------ whole job

// P1..P5 for one job, answered in one of three shapes:
//  - go: {"skip": false, "opener": ..., "jd": <P2>, "bridge": <P3>}; the
//    opener of a go answer is never empty;
//  - skip, the AI's verdict on the job: {"skip": true, "reason": ...,
//    "step": "P1" | "P3"}, the step's own reason or, without one,
//    failure_text::P1_SKIPPED / P3_SKIPPED;
//  - failed, the job was not judged: an error object {"error": the failure
//    in words ("解析职位描述失败：<the step's error>"), "detail": technical,
//    "failure": "error" | "pause" | "not_json" | "no_opener" | "checks",
//    "step": "P1".."P5" | "P5-rewrite"}, with "retry_after" for a pause and
//    "draft" (the last opener checked) after three failed checks. Any step's
//    error, the open breaker, an answer that is not a JSON object, a model's
//    reply that is not JSON and a step without the opener it was asked for
//    end the job so.
// While no service is chosen the job ends at once with NO_SERVICE_ERROR's
// answer itself (nothing ran).
//
// `opener_variant`, an experiment's assignment for the opener step
// ({"experiment_id", "variant_id", "variant_name", "config"}, as
// ExperimentManager::assign_variant gives it): the opener is written under
// that variant as the page's step writes it. Its identifiers go into P4's
// payload (and the rewrites'), and the keys of its config that P4 takes
// (material, resume_text, experiment_id, variant_id) replace P4's own. A go
// answer then carries "experiment": {"experiment_id", "variant_id",
// "opening_id" (the backend's id of the opener that went out, when it gave
// one)} after "bridge".
json process_job(const json& jd_text, const json& resume_text,
                 const std::optional<json>& card_fields = std::nullopt,
                 const std::optional<json>& opener_variant = std::nullopt);

// What a running job tells and asks its caller.
struct JobHooks {
  // Before each call: the step ("P1".."P5", "P5-rewrite") and, for the checks
  // and rewrites, which round (1..3; 0 for the other steps).
  std::function<void(const std::string& step, int round)> on_step;
  // Asked before each call; true ends the job before that call with
  // {"error": "已取消…", "cancelled": true}.
  std::function<bool()> cancelled;
};
// process_job, with the results of every step kept under "steps" (at the end
// of the answer): "P1", "P2", "P3", "P4" (each the step's result, for the
// steps that ran) and "P5" (a list of {"check": P5's result, "rewrite":
// the rewrite's result, when one followed}).
json process_job_detailed(const json& jd_text, const json& resume_text,
                          const std::optional<json>& card_fields, const JobHooks& hooks,
                          const std::optional<json>& opener_variant = std::nullopt);
// A new opener written from a check's feedback for the job's `material` (what
// P4 was given); "" when none came back.
json _regenerate_with_feedback(const json& feedback, const json& resume_text, const json& material);

}  // namespace tarvelo::pipeline
