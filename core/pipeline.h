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

// The backend API base: TARVELO_API (or DEFAULT_API_BASE), read once on first
// use and kept for the life of the process.
std::string API_BASE();
// Test hook: reads TARVELO_API again (tests run in one process).
void reload_api_base();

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
// Test hooks.
void breaker_reset();
void breaker_set(long long failures, double paused_until);

// ------------------------------------------------------------------ providers

struct ProviderEntry {
  std::string base_url;
  std::string default_model;
};
// Known chat-completions services, by provider name.
extern const std::map<std::string, ProviderEntry> PROVIDER_CONFIGS;

// The provider settings of config.json ("provider", "api_key", "model",
// "api_base"); empty text means "not set".
struct ProviderConfig {
  std::string provider = "custom";
  std::string api_key;
  std::string model;
  std::string api_base;
};

// Reads the four settings afresh through the configuration store; the
// defaults when config.json is missing, unreadable or not an object.
ProviderConfig _load_provider_config();

inline constexpr double BACKEND_TIMEOUT = 60;
inline constexpr double PROVIDER_TIMEOUT = 120;

// One chat-completions request (system + user message) to the configured
// provider; the reply's content parsed as JSON, or {"content": text}.
json _call_llm(const std::string& system_prompt, const json& user_message,
               const ProviderConfig& provider_cfg, double temperature = 0.7);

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

// P1..P5 for one job: {"skip": true, "reason": ...} or
// {"skip": false, "opener": ..., "jd": <P2>, "bridge": <P3>}. The opener of a
// go answer is never empty. Besides the steps' own gates, a job is skipped
// when P4 or a rewrite gives no opener text ("P4未生成开场白",
// "P5改写未生成开场白"), and when a step meets the open breaker
// ("AI 服务暂停中，将于 <end of the pause, local time> 恢复").
json process_job(const json& jd_text, const json& resume_text,
                 const std::optional<json>& card_fields = std::nullopt);
// A new opener written from a check's feedback for the job's `material` (what
// P4 was given); "" when none came back.
json _regenerate_with_feedback(const json& feedback, const json& resume_text, const json& material);

}  // namespace tarvelo::pipeline
