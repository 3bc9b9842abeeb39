// The figures of the page's statistics, read from the job history: greetings
// and replies per day, and the reply rate by site, by match-score band and by
// opener experiment variant, over the last N days or the whole history.
//
// What is counted:
//  - A greeting is a send run that reached "sent". A send run that ended
//    "unknown" (sent or not cannot be told) is counted apart, as `unknown`:
//    shown, never counted as a greeting.
//  - A reply is a recorded reply that was matched to a job; replies that
//    matched no job are counted apart, as `replies_unmatched`.
//  - The reply rate of a group is the share of its greeted jobs that have at
//    least one reply: replied / greeted, where greeted are the jobs with a
//    greeting in the range (each job once, described by its latest greeting
//    there: its site, its score, its experiment), and replied those of them
//    with any reply matched to them. A group without greeted jobs has no rate
//    (null), never a made-up 0 %.
//  - Score bands: < 60, 60–69, 70–79, 80–89, 90+ by the greeting's match score
//    (the job's latest score when the run has none); jobs without a score are
//    a band of their own ("none"), listed only when there are some.
//  - Experiment variants: the greeting's result["experiment"] (experiment_id,
//    variant_id); an opener the user edited before it went out is no longer
//    the variant's text, so it forms a group of its own ("edited": true)
//    beside the variant's; greetings without a variant form the group whose
//    ids are null, listed last.
//  - Days are the user's local calendar days: a range of N days is today and
//    the N - 1 days before it, from local midnight; the whole history runs
//    from the day of the first greeting, unknown send or reply to today.
//
// Every figure is computed in SQL, with the range and the days bound as
// parameters; the statements themselves are constant text.
#pragma once

#include <optional>

#include "core/history.h"

namespace tarvelo::history {

// The bands of the match score: [min, max) with a null end open.
struct ScoreBand {
  const char* key;
  std::optional<double> min, max;
};
inline constexpr int SCORE_BANDS = 5;
extern const ScoreBand SCORE_BAND_LIST[SCORE_BANDS];

// The statistics at `now` over the last `days` local days (1 or more), or
// over everything when `days` is empty. The answer:
//   {"range": {"days", "since", "until", "first_day", "last_day"},
//    "totals": {"greetings", "unknown", "replies", "replies_unmatched",
//               "greeted_jobs", "replied_jobs", "reply_rate"},
//    "per_day": [{"day": "YYYY-MM-DD", "greetings", "unknown", "replies", "replies_unmatched"}],
//    "by_site": [{"site", "greeted", "replied", "rate"}]        (most greeted first),
//    "by_score": [{"band", "min", "max", "greeted", "replied", "rate"}] (every band, lowest first),
//    "by_variant": [{"experiment_id", "variant_id", "edited" (not in the null group), "greeted", "replied", "rate"}],
//    "empty": whether the range holds no greeting, unknown send or reply}
// Raises std::invalid_argument for days < 1 or more than 36500; the store's
// Unavailable and Error as its other operations do.
json stats(Store& store, double now, std::optional<int> days);

}  // namespace tarvelo::history
