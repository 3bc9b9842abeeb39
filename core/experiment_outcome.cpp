#include "core/experiment_outcome.h"

#include <exception>

#include "core/pipeline.h"
#include "lib/log.h"
#include "lib/truthy.h"

namespace tarvelo::experiment {

namespace {

bool is_id(const json& v) { return v.is_string() || v.is_number(); }

// Whether another reply recorded for the same run came before `reply`.
bool earlier_reply_of_run(history::Store& store, const history::ReplyEvent& reply) {
  for (const history::ReplyEvent& r : history::replies(store, -1)) {
    if (r.run_id != reply.run_id || r.id == reply.id) continue;
    if (reply.id == 0 ? r.digest != reply.digest : r.id < reply.id) return true;
  }
  return false;
}

}  // namespace

std::optional<json> draw_opener_variant(ExperimentManager& experiments) {
  try {
    if (!pipeline::is_chosen(pipeline::_load_provider_config())) return std::nullopt;
    experiments.load_active();
    return experiments.assign_variant(OPENER_STEP);
  } catch (const std::exception& e) {
    // A malformed experiment of the backend: the page's step refuses, but a
    // greeting need not wait for the backend to mend it.
    write_log_line(std::string("[Tarvelo] 开场白实验的配置无法使用，本职位不参加实验：") + e.what());
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

json process_job_with_experiment(const json& jd_text, const json& resume_text, const json& card_fields) {
  ExperimentManager experiments;
  const std::optional<json> variant = draw_opener_variant(experiments);
  return pipeline::process_job(jd_text, resume_text, card_fields, variant);
}

std::optional<json> experiment_of(const json& result) {
  if (!result.is_object() || !result.contains("experiment")) return std::nullopt;
  const json& e = result["experiment"];
  if (!e.is_object() || !e.contains("experiment_id") || !e.contains("variant_id")) return std::nullopt;
  if (!is_id(e["experiment_id"]) || !is_id(e["variant_id"])) return std::nullopt;
  return e;
}

namespace {

void report(ExperimentManager& experiments, const json& e, const std::string& event_type) {
  const json opening_id = e.contains("opening_id") && is_id(e["opening_id"]) ? e["opening_id"] : json("");
  experiments.record_event(e["experiment_id"], e["variant_id"], opening_id, event_type);
}

// A variant whose opener went out as the variant wrote it.
std::optional<json> unedited(const json& experiment) {
  auto e = experiment_of(json::object({{"experiment", experiment}}));
  if (!e || (e->contains("edited") && !is_empty_value((*e)["edited"]))) return std::nullopt;
  return e;
}

}  // namespace

void sent_outcome(ExperimentManager& experiments, const json& experiment) {
  try {
    if (auto e = unedited(experiment)) report(experiments, *e, EVENT_SENT);
  } catch (...) {
    // The experiments never stop a greeting.
  }
}

std::string reply_event_type(const std::string& intent) {
  if (!history::is_intent(intent)) return EVENT_REPLIED;
  return std::string(EVENT_REPLIED) + "_" + intent;
}

void reply_outcome(ExperimentManager& experiments, history::Store& store, const history::ReplyEvent& reply) {
  try {
    if (reply.run_id <= 0 || reply.job_key.empty()) return;
    auto job = store.job_with_runs(reply.job_key);
    if (!job) return;
    std::optional<json> variant;
    for (const history::Run& run : job->second)
      if (run.id == reply.run_id && run.kind == history::KIND_SEND && run.result.is_object() &&
          run.result.contains("experiment"))
        variant = unedited(run.result["experiment"]);
    if (!variant) return;
    if (earlier_reply_of_run(store, reply)) return;
    report(experiments, *variant, reply_event_type(reply.intent));
  } catch (...) {
    // A history that cannot be read now reports nothing; the round goes on.
  }
}

}  // namespace tarvelo::experiment
