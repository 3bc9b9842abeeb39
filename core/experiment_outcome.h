// What the backend's opener experiments learn from the send loop and the
// reply desk: the opener of a whole job drawn from a running experiment on
// the opener step (as the page's step draws it), the greeting that went out
// under that variant, and the recruiter's reply it earned.
//
// A send run keeps its variant in its recorded result, under "experiment":
// {"experiment_id", "variant_id", "opening_id" (when the backend gave one),
// "edited": true (when the user changed the opener before it went out)}.
// Nothing here raises: the experiments never stop a greeting or a round.
#pragma once

#include <optional>
#include <string>

#include "core/experiment.h"
#include "core/history_replies.h"
#include "lib/json_text.h"

namespace tarvelo::experiment {

inline constexpr const char* OPENER_STEP = "generate_opener";
// The event of a greeting that went out under a variant.
inline constexpr const char* EVENT_SENT = "sent";
// The event of the first reply a greeting earned: "replied", then "_" and
// the reply step's class when it gave one ("replied_interested").
inline constexpr const char* EVENT_REPLIED = "replied";

// Loads the running experiments into `experiments` and draws the opener's
// variant, as the page's step does; nothing while no AI service is chosen
// (nothing leaves the machine then), when none runs, or when the backend's
// experiments cannot be used (the job is then written without a variant).
std::optional<json> draw_opener_variant(ExperimentManager& experiments);

// One whole job for the send loop: pipeline::process_job with the opener's
// variant drawn by a new client.
json process_job_with_experiment(const json& jd_text, const json& resume_text, const json& card_fields);

// The variant a recorded result carries (its "experiment" object with an
// experiment and a variant id), or nothing.
std::optional<json> experiment_of(const json& result);

// Reports that a greeting written under `experiment` (a result's
// "experiment") went out: the event "sent". Nothing for an opener the user
// edited, nor for anything that is not a variant.
void sent_outcome(ExperimentManager& experiments, const json& experiment);

// The event type of a reply of class `intent` (see EVENT_REPLIED); pure ASCII.
std::string reply_event_type(const std::string& intent);

// Reports `reply` as the outcome of the variant that wrote the greeting it
// answers: the send run it matched (reply.run_id) when that run carries an
// unedited variant, and only for the first reply recorded for that run (the
// later ones answer the user, not the opener). Nothing for a reply that
// matched no job or a run without a variant; never raises.
void reply_outcome(ExperimentManager& experiments, history::Store& store, const history::ReplyEvent& reply);

}  // namespace tarvelo::experiment
