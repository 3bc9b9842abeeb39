// The client of the backend's A/B experiments on pipeline steps: it loads the
// running experiments, draws a variant for a step by its traffic share, and
// reports events about a variant.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "lib/json_text.h"

namespace tarvelo::experiment {

inline constexpr double EXPERIMENTS_TIMEOUT = 10;

class ExperimentManager {
 public:
  ExperimentManager() = default;

  // GET <API_BASE>/v1/experiments/active. Any failure (network, status,
  // malformed answer or experiment) leaves no active experiments; never raises.
  void load_active();

  // {"experiment_id", "variant_id", "variant_name", "config"} for the first
  // running experiment on `step` with a positive total share, or nothing.
  // Raises std::runtime_error on a malformed experiment or variant.
  std::optional<json> assign_variant(const std::string& step);

  // POST <API_BASE>/v1/experiments/event with a pure-ASCII body. Failures
  // are ignored; never raises.
  void record_event(const json& experiment_id, const json& variant_id, const json& opening_id,
                    const std::string& event_type);

  json _active_experiments = json::array();
  std::map<json, json> _variant_cache;  // experiment id -> its variants
};

}  // namespace tarvelo::experiment
