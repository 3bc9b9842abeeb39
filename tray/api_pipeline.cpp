// The pipeline-step service and the whole job, behind the bridge's routes.
#include "tray/api.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/experiment.h"
#include "core/pipeline.h"
#include "lib/truthy.h"

namespace tarvelo::api {

namespace {

// The arguments that each step takes, in this order; nothing else reaches it.
const std::map<std::string, std::vector<std::string>>& param_map() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"flash_screen", {"card_fields"}},
      {"jd_parse", {"jd_text"}},
      {"semantic_bridge", {"jd_parsed", "resume_text"}},
      {"generate_opener", {"material", "resume_text", "experiment_id", "variant_id"}},
      {"harness_check", {"opener"}},
      {"check_reply", {"reply_text", "context"}},
      {"generate_resume", {"jd_text", "resume_text"}},
  };
  return m;
}

json step_error(const std::string& message) {
  json e = json::object();
  e["error"] = message;
  return e;
}

}  // namespace

json BridgeAPI::run_pipeline_step(const json& step, const json& data_json) {
  try {
    const std::string step_name = step.is_string() ? step.get<std::string>() : json_text::dumps(step);

    // 1. The arguments the page sent.
    json args;
    if (data_json.is_string()) {
      const std::string& text = data_json.get_ref<const std::string&>();
      args = text.empty() ? json::object() : json_text::parse(text);
    } else if (is_empty_value(data_json)) {
      args = json::object();
    } else {
      throw std::invalid_argument("data must be a JSON text, not a JSON value");
    }
    if (!args.is_object()) throw std::invalid_argument("data must hold a JSON object");

    // 2. The stored resume, unless the page sent one (even an empty one).
    if (!args.contains("resume_text")) args["resume_text"] = resume_mgr.load();

    // 3. and 4. The experiment's variant, which may override any argument.
    experiment::ExperimentManager experiments;
    experiments.load_active();
    std::optional<json> assignment = experiments.assign_variant(step_name);
    if (assignment) {
      args["experiment_id"] = (*assignment)["experiment_id"];
      args["variant_id"] = (*assignment)["variant_id"];
      const json& config = (*assignment)["config"];
      if (config.is_object())
        for (const auto& [key, value] : config.items()) args[key] = value;
    }

    // 5. Only the step's own arguments, in its order.
    json kept = json::object();
    auto params = param_map().find(step_name);
    if (params != param_map().end())
      for (const auto& key : params->second)
        if (args.contains(key)) kept[key] = args[key];

    // 6. The step.
    json result = pipeline::run_prompt(step_name, kept);
    _record_step(step_name, kept, result);

    // 7. A variant that produced an opener is reported as sent.
    if (assignment) {
      if (!result.is_object()) throw std::runtime_error("the step's result is not a JSON object");
      if (result.contains("opener") && !is_empty_value(result["opener"]))
        experiments.record_event((*assignment)["experiment_id"], (*assignment)["variant_id"],
                                 result.contains("opening_id") ? result["opening_id"] : json(""),
                                 "sent");
    }
    return result;
  } catch (const std::exception& e) {
    return step_error(e.what());
  } catch (...) {
    return step_error("unexpected failure in the pipeline step");
  }
}

json BridgeAPI::process_job(const json& body) {
  json resume;
  json result = [&] {
    try {
      if (!body.is_object()) throw std::invalid_argument("the request body must be a JSON object");
      if (!body.contains("jd_text")) throw std::invalid_argument("jd_text is required");
      resume = body.contains("resume_text") && !body["resume_text"].is_null() ? body["resume_text"]
                                                                              : json(resume_mgr.load());
      std::optional<json> card;
      if (body.contains("card_fields")) card = body["card_fields"];
      return pipeline::process_job(body["jd_text"], resume, card);
    } catch (const std::exception& e) {
      return step_error(e.what());
    } catch (...) {
      return step_error("unexpected failure in the job pipeline");
    }
  }();
  _record_job(body, resume, result);
  return result;
}

}  // namespace tarvelo::api
