/*
 * Fetches the experiment list over HTTP, draws a variant for a pipeline step weighted by traffic
 * share, and posts events about it. load_active fills both the list and the map of variants by
 * experiment id, and assign_variant needs the two together, so a load comes before the first draw.
 * Loading and reporting swallow their failures, while assigning throws on malformed data.
 */
#include "core/experiment.h"

#include <cstdint>
#include <stdexcept>

#include "core/pipeline.h"
#include "lib/http_client.h"
#include "lib/rng.h"

namespace tarvelo::experiment {

namespace {

// Ids key the variant cache, so they must be plain values.
bool usable_id(const json& id) { return !id.is_object() && !id.is_array(); }

std::string id_text(const json& id) { return json_text::dumps(id); }

}  // namespace

void ExperimentManager::load_active() {
  try {
    http::Request req;
    req.method = "GET";
    req.url = pipeline::API_BASE() + "/v1/experiments/active";
    req.connect_timeout = EXPERIMENTS_TIMEOUT;
    req.read_timeout = EXPERIMENTS_TIMEOUT;
    http::Response resp = http::send(req);
    json data = json_text::parse_strict(resp.body);
    if (!data.is_object()) throw std::runtime_error("the experiments answer is not an object");
    json experiments = data.contains("experiments") ? data["experiments"] : json::array();
    if (!experiments.is_array()) throw std::runtime_error("experiments is not a list");
    // Stored before the entries are checked, so a bad entry further down relies on the catch below
    // to empty the list again.
    _active_experiments = experiments;
    for (const json& exp : experiments) {
      if (!exp.is_object()) throw std::runtime_error("an experiment is not an object");
      if (!exp.contains("id")) throw std::runtime_error("an experiment has no id");
      if (!exp.contains("variants")) throw std::runtime_error("an experiment has no variants");
      const json& id = exp["id"];
      if (!usable_id(id)) throw std::runtime_error("an experiment id is not a plain value");
      json variants = exp["variants"];
      // An empty object is taken as an empty list; the experiment stays listed, and assign_variant
      // passes it over.
      if ((variants.is_object() || variants.is_string()) && variants.empty()) variants = json::array();
      if (!variants.is_array()) throw std::runtime_error("the variants of an experiment are not a list");
      for (const json& v : variants)
        if (!v.is_object()) throw std::runtime_error("a variant is not an object");
      _variant_cache[id] = variants;
    }
  } catch (...) {
    // Variants cached before the failure may stay in the map, but assign_variant walks this list
    // first and so does not reach them.
    _active_experiments = json::array();
  }
}

std::optional<json> ExperimentManager::assign_variant(const std::string& step) {
  if (!_active_experiments.is_array()) return std::nullopt;
  for (const json& exp : _active_experiments) {
    if (!exp.is_object()) throw std::runtime_error("an active experiment is not an object");
    if (!exp.contains("target_step"))
      throw std::runtime_error("experiment without target_step");
    // The step is compared before the status is looked at, so an experiment on another step may
    // lack a status without raising here.
    if (exp["target_step"] != step) continue;
    if (!exp.contains("status"))
      throw std::runtime_error("experiment " + (exp.contains("id") ? id_text(exp["id"]) : "?") +
                               " has no status");
    if (exp["status"] != "running") continue;
    if (!exp.contains("id")) throw std::runtime_error("experiment without id");

    auto cached = _variant_cache.find(exp["id"]);
    if (cached == _variant_cache.end() || !cached->second.is_array() || cached->second.empty())
      continue;
    const json& variants = cached->second;

    // The total share; percentages are summed as they come.
    std::int64_t whole_total = 0;
    double real_total = 0;
    bool any_real = false;
    for (const json& v : variants) {
      // A missing share counts as 0, and a boolean one as 0 or 1.
      json pct = v.is_object() && v.contains("traffic_percentage") ? v["traffic_percentage"] : json(0);
      if (pct.is_boolean()) {
        whole_total += pct.get<bool>() ? 1 : 0;
      } else if (pct.is_number_integer()) {
        whole_total += pct.get<std::int64_t>();
      } else if (pct.is_number_float()) {
        real_total += pct.get<double>();
        any_real = true;
      } else {
        throw std::runtime_error("traffic_percentage of a variant of experiment " +
                                 id_text(exp["id"]) + " is not a whole number");
      }
    }
    // The total is tested before real shares are refused: a lone share of 0.0 passes the
    // experiment over, while 50 and 0.5 make 50.5 and raise below.
    if (static_cast<double>(whole_total) + real_total <= 0) continue;
    if (any_real)
      throw std::runtime_error("traffic_percentage of a variant of experiment " +
                               id_text(exp["id"]) + " is not a whole number");

    // No real share is left at this point and the total is positive, so whole_total is at least 1
    // and the range is not empty.
    const std::int64_t draw = rng::integer(1, whole_total);
    std::int64_t running = 0;
    for (const json& v : variants) {
      json pct = v.contains("traffic_percentage") ? v["traffic_percentage"] : json(0);
      running += pct.is_boolean() ? (pct.get<bool>() ? 1 : 0) : pct.get<std::int64_t>();
      // With shares 30 and 70, a draw of 30 stops at the first variant; a draw of 31 goes on to
      // the second, where the sum is 100. A share of 0 leaves the sum as it was and is not picked.
      if (draw > running) continue;
      if (!v.contains("id")) throw std::runtime_error("the picked variant has no id");
      if (!v.contains("variant_name"))
        throw std::runtime_error("the picked variant has no variant_name");
      json a = json::object();
      a["experiment_id"] = exp["id"];
      a["variant_id"] = v["id"];
      a["variant_name"] = v["variant_name"];
      // A variant without a config gets an empty object, so the key is present in each assignment.
      a["config"] = v.contains("config") ? v["config"] : json::object();
      return a;
    }
    return std::nullopt;  // not reached: the running sum ends at the total
  }
  return std::nullopt;
}

void ExperimentManager::record_event(const json& experiment_id, const json& variant_id,
                                     const json& opening_id, const std::string& event_type) {
  // The body is built inside the try as well, so a failure to write it as JSON is swallowed like
  // one of the network.
  try {
    json body = json::object();
    body["experiment_id"] = experiment_id;
    body["variant_id"] = variant_id;
    body["opening_id"] = opening_id;
    body["event_type"] = event_type;
    http::Request req;
    req.method = "POST";
    req.url = pipeline::API_BASE() + "/v1/experiments/event";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json_text::dumps(body, /*ensure_ascii=*/true);
    req.connect_timeout = EXPERIMENTS_TIMEOUT;
    req.read_timeout = EXPERIMENTS_TIMEOUT;
    http::send(req);
  } catch (...) {
    // The answer is not read and failures do not matter.
  }
}

}  // namespace tarvelo::experiment
