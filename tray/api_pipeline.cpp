// The pipeline-step service and the whole job, behind the bridge's routes.
#include "tray/api.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/experiment.h"
#include "core/failure_text.h"
#include "core/jd_reader.h"
#include "core/pipeline.h"
#include "lib/clock.h"
#include "lib/log.h"
#include "lib/truthy.h"

namespace tarvelo::api {

namespace {

// The arguments that each step takes, in this order; nothing else reaches it.
const std::map<std::string, std::vector<std::string>>& param_map() {
  // Acts as a filter as well as an order: a step missing from this table runs with no arguments at
  // all, and a new argument reaches its step only once it is listed here.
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

// An object with an error key is how failures travel here: as_failure and job_outcome both look
// for that key, so keep its name.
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
    // While no AI service is chosen the step answers so without asking the
    // backend for experiments either: nothing leaves the machine.
    experiment::ExperimentManager experiments;
    std::optional<json> assignment;
    if (pipeline::is_chosen(pipeline::_load_provider_config())) {
      experiments.load_active();
      assignment = experiments.assign_variant(step_name);
    }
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
    if (!pipeline::is_no_service_answer(result)) _record_step(step_name, kept, result);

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

namespace {

// The one whole job that runs at a time, for its progress and its cancel.
struct JobState {
  // Guards the fields below: the job writes them while progress and cancel requests read or set
  // them from other calls. step and round keep their last values after a job ends, until the next
  // one clears them.
  std::mutex mu;
  bool running = false;
  bool cancel = false;
  std::string step;
  int round = 0;
  double started = 0;
};
JobState& job_state() {
  // One instance for the whole process, created on first use, so every bridge call sees the same
  // job.
  static JobState s;
  return s;
}

inline constexpr const char* JOB_BUSY = "正在处理另一份职位，请等它完成（或取消它）后再试";
inline constexpr const char* NO_RESUME =
    "还没有简历：请先在“我的简历”里粘贴并保存简历（或在这里粘贴一份），整份职位要用它来匹配和写开场白。";

// A text with more than white space in it.
bool has_words(const json& v) { return v.is_string() && jd_reader::has_content(v.get<std::string>()); }

std::string seconds_since(double t0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", std::max(0.0, clock::now_epoch() - t0));
  return buf;
}

// Counts characters in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx: "职位" is 6
// bytes and counts as 2.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// How a job ended, in one log line's words.
std::string job_outcome(const json& r) {
  if (!r.is_object()) return "结果不是 JSON 对象";
  if (r.contains("cancelled")) return "已取消";
  if (r.contains("error")) {
    std::string e = r["error"].is_string() ? r["error"].get<std::string>() : json_text::dumps(r["error"]);
    if (e.size() >= 3 && e.compare(e.size() - 3, 3, "。") == 0) e.erase(e.size() - 3);
    return "失败：" + e;
  }
  if (r.contains("skip") && !is_empty_value(r["skip"]))
    return "建议跳过（" + (r.contains("reason") && r["reason"].is_string() ? r["reason"].get<std::string>() : json_text::dumps(r.value("reason", json()))) + "）";
  return "开场白已通过检查";
}

}  // namespace

json BridgeAPI::process_job(const json& body) {
  JobState& st = job_state();
  {
    std::lock_guard lk(st.mu);
    if (st.running) return step_error(JOB_BUSY);
    st.running = true;
    st.cancel = false;
    st.step.clear();
    st.round = 0;
    st.started = clock::now_epoch();
  }
  struct Done {
    JobState& st;
    ~Done() {
      std::lock_guard lk(st.mu);
      st.running = false;
      st.cancel = false;
    }
  } done{st};

  json resume;
  bool started = false;
  json result = [&] {
    try {
      if (!body.is_object()) throw std::invalid_argument("请求内容必须是一个 JSON 对象");
      if (!body.contains("jd_text")) throw std::invalid_argument("请先填写职位描述（jd_text）");
      // The page's own resume when it sent one with words in it, else the stored one.
      resume = body.contains("resume_text") && has_words(body["resume_text"]) ? body["resume_text"]
                                                                             : json(resume_mgr.load());
      if (!has_words(resume)) return step_error(NO_RESUME);
      std::optional<json> card;
      if (body.contains("card_fields")) card = body["card_fields"];
      const std::string jd = body["jd_text"].is_string() ? body["jd_text"].get<std::string>() : "";
      write_log_line("[Tarvelo] 开始处理整份职位（职位描述 " + std::to_string(code_points(jd)) + " 个字）");
      started = true;
      pipeline::JobHooks hooks;
      hooks.on_step = [&st](const std::string& step, int round) {
        std::lock_guard lk(st.mu);
        st.step = step;
        st.round = round;
      };
      hooks.cancelled = [&st] {
        std::lock_guard lk(st.mu);
        return st.cancel;
      };
      return pipeline::process_job_detailed(body["jd_text"], resume, card, hooks);
    } catch (const std::exception& e) {
      return step_error(e.what());
    } catch (...) {
      return step_error("整份职位处理时出现了意外的错误");
    }
  }();
  if (started) write_log_line("[Tarvelo] 整份职位处理结束：" + job_outcome(result) + "，用时 " + seconds_since(st.started) + " 秒");
  // A job that was cancelled, or that could not run because no service is
  // chosen, processed nothing worth a record.
  if (!(result.is_object() && result.contains("cancelled")) && !pipeline::is_no_service_answer(result))
    if (auto recorded = _record_job(body, resume, result); recorded && result.is_object())
      result["history"] = json::object({{"job_key", recorded->job_key}, {"run_id", recorded->run_id}});
  return result;
}

json BridgeAPI::process_job_progress() {
  JobState& st = job_state();
  std::lock_guard lk(st.mu);
  json out = json::object();
  out["running"] = st.running;
  out["step"] = st.step;
  out["round"] = st.round;
  out["cancelling"] = st.running && st.cancel;
  // The time is given only while a job runs. The lower bound of 0 covers a system clock set back
  // in the meantime.
  if (st.running) out["elapsed"] = std::max(0.0, clock::now_epoch() - st.started);
  return out;
}

json BridgeAPI::process_job_cancel() {
  JobState& st = job_state();
  std::lock_guard lk(st.mu);
  // Setting the flag only for a running job leaves nothing behind when there is none. ok is true
  // in both cases; running tells the page whether there was a job to stop.
  if (st.running) st.cancel = true;
  return json::object({{"ok", true}, {"running", st.running}});
}

json BridgeAPI::regenerate_opener(const json& body) {
  try {
    if (!body.is_object()) throw std::invalid_argument("请求内容必须是一个 JSON 对象");
    const json resume = body.contains("resume_text") && has_words(body["resume_text"]) ? body["resume_text"]
                                                                                      : json(resume_mgr.load());
    if (!has_words(resume)) return step_error(NO_RESUME);
    const json material = body.contains("material") ? body["material"] : json::object();
    // The user's own instruction goes where a check's suggestion would.
    const json instruction = body.contains("instruction") && body["instruction"].is_string() ? body["instruction"] : json("");
    const json rewrite = pipeline::_call_api("/v1/generate_opener",
                                             json::object({{"feedback", instruction}, {"resume", resume}, {"material", material}}));
    // Nothing ran while no service is chosen: that answer itself, unrecorded.
    if (pipeline::is_no_service_answer(rewrite)) return rewrite;
    json out = json::object();
    if (!rewrite.is_object() || rewrite.contains("error") ||
        (rewrite.size() == 1 && rewrite.contains("content") && rewrite["content"].is_string())) {
      // In words, with the pause's end kept for the page.
      out = failure_text::error_object(failure_text::step_failed("P5-rewrite", rewrite, clock::now_epoch()));
      if (rewrite.is_object() && rewrite.contains("retry_after")) out["retry_after"] = rewrite["retry_after"];
    } else {
      const json opener = rewrite.contains("opener") ? rewrite["opener"] : json("");
      out["opener"] = opener;
      if (has_words(opener)) out["check"] = pipeline::harness_check(opener);
    }
    _record_regenerate(body, out);
    return out;
  } catch (const std::exception& e) {
    return step_error(e.what());
  }
}

json BridgeAPI::reset_breaker() {
  // Taken before the reset, which would otherwise hide whether there was a pause or a failure
  // count to clear. Without either, nothing is logged.
  const pipeline::BreakerState b = pipeline::breaker_state();
  pipeline::breaker_reset();
  if (b.failures != 0 || b.paused_until != 0) write_log_line("[Tarvelo] AI 服务暂停保护已手动解除");
  return json::object({{"ok", true}});
}

json BridgeAPI::test_provider(const json& body) {
  // Unlike the calls above, this throws on a malformed body instead of returning an error object,
  // so the caller has to handle the exception.
  if (!body.is_object()) throw std::invalid_argument("请求内容必须是一个 JSON 对象");
  auto text = [&body](const char* k) {
    return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
  };
  // Built only from the request, so settings can be tried before they are saved. Absent or
  // non-string fields go in as "".
  pipeline::ProviderConfig cfg;
  cfg.provider = text("provider");
  cfg.api_key = text("api_key");
  cfg.model = text("model");
  cfg.api_base = text("api_base");
  cfg.json_mode = body.contains("json_mode") && !is_empty_value(body["json_mode"]);
  json r = pipeline::test_connection(cfg);
  write_log_line(std::string("[Tarvelo] 测试连接 ") + failure_text::provider_label(cfg.provider) + "：" +
                 (r.value("ok", false) ? "成功" : "失败：" + r.value("error", std::string())));
  return r;
}

}  // namespace tarvelo::api
