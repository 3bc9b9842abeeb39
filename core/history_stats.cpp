/*
 * Builds the reply statistics as one JSON object. stats turns the requested range, or the first
 * recorded activity, into a row of local midnights; the per-day query gets them as pairs, while
 * the grouped queries get only the outer two as ?1 and ?2. Those queries share the GREETED_JOBS
 * prefix, so totals, sites, bands and variants are drawn by the same rule from the same jobs. The
 * queries run inside a single read_sql callback that fills the result, which is returned
 * afterwards.
 */
#include "core/history_stats.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/history_sql.h"
#include "lib/clock.h"

namespace tarvelo::history {

// Neighbouring bands share an end, with min included and max left out, so 69.5 falls in 60-69 and
// 70.0 in 70-79. SQL_BY_SCORE is bound to the min values while max is only reported, so the two
// must be changed together.
const ScoreBand SCORE_BAND_LIST[SCORE_BANDS] = {
    {"<60", std::nullopt, 60.0}, {"60-69", 60.0, 70.0}, {"70-79", 70.0, 80.0},
    {"80-89", 80.0, 90.0},       {"90+", 90.0, std::nullopt},
};

namespace {

using sql::Conn;
using sql::Stmt;

// The longest range a caller may ask for (a hundred years of days).
constexpr int MAX_DAYS = 36500;

// When the first greeting, unknown send or reply happened; NULL for none.
const char* const SQL_FIRST_ACTIVITY =
    "SELECT MIN(t) FROM ("
    " SELECT MIN(send_state_at) AS t FROM runs WHERE kind = 'send' AND send_state IN ('sent', 'unknown')"
    " UNION ALL SELECT MIN(at) FROM replies)";

// Each day of ?1 (a JSON array of [start, stop) pairs, in order) with its
// greetings, unknown sends, matched replies and unmatched ones.
const char* const SQL_PER_DAY =
    "WITH days(i, start, stop) AS ("
    " SELECT CAST(key AS INTEGER), json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(?1))"
    " SELECT d.i,"
    " (SELECT COUNT(*) FROM runs r WHERE r.send_state = 'sent' AND r.send_state_at >= d.start"
    "   AND r.send_state_at < d.stop AND r.kind = 'send'),"
    " (SELECT COUNT(*) FROM runs r WHERE r.send_state = 'unknown' AND r.send_state_at >= d.start"
    "   AND r.send_state_at < d.stop AND r.kind = 'send'),"
    " (SELECT COUNT(*) FROM replies p WHERE p.at >= d.start AND p.at < d.stop AND p.job_key IS NOT NULL),"
    " (SELECT COUNT(*) FROM replies p WHERE p.at >= d.start AND p.at < d.stop AND p.job_key IS NULL)"
    " FROM days d ORDER BY d.i";

// The jobs greeted in [?1, ?2), each once, as its latest greeting there
// describes it, and whether any reply was matched to it.
#define GREETED_JOBS                                                                                         \
  "WITH last_sent AS ("                                                                                      \
  " SELECT r.job_key AS job_key, r.score AS score, r.result AS result,"                                      \
  " ROW_NUMBER() OVER (PARTITION BY r.job_key ORDER BY r.send_state_at DESC, r.id DESC) AS n"                \
  " FROM runs r WHERE r.send_state = 'sent' AND r.send_state_at >= ?1 AND r.send_state_at < ?2"              \
  " AND r.kind = 'send'),"                                                                                   \
  " greeted AS ("                                                                                            \
  " SELECT j.site AS site, COALESCE(s.score, j.score) AS score,"                                             \
  " CASE WHEN json_valid(s.result) THEN json_extract(s.result, '$.experiment.experiment_id') END AS exp_id," \
  " CASE WHEN json_valid(s.result) THEN json_extract(s.result, '$.experiment.variant_id') END AS var_id,"    \
  " CASE WHEN json_valid(s.result) AND json_extract(s.result, '$.experiment.edited') IN (1, 'true')"         \
  " THEN 1 ELSE 0 END AS edited,"                                                                            \
  " EXISTS (SELECT 1 FROM replies p WHERE p.job_key = s.job_key) AS replied"                                 \
  " FROM last_sent s JOIN jobs j ON j.key = s.job_key WHERE s.n = 1) "

// replied is 0 or 1 for a job, so SUM counts jobs and not replies, and a reply counts even when it
// came after ?2. SUM over no rows is NULL, which COALESCE turns into 0.
const char* const SQL_GREETED_TOTAL = GREETED_JOBS "SELECT COUNT(*), COALESCE(SUM(replied), 0) FROM greeted";
const char* const SQL_BY_SITE = GREETED_JOBS
    "SELECT site, COUNT(*) AS greeted, SUM(replied) FROM greeted GROUP BY site ORDER BY greeted DESC, site";
// ?3..?6: the lower ends of the bands after the first; band SCORE_BANDS is
// the jobs without a score.
const char* const SQL_BY_SCORE = GREETED_JOBS
    "SELECT CASE WHEN score IS NULL THEN 5 WHEN score < ?3 THEN 0 WHEN score < ?4 THEN 1 WHEN score < ?5 THEN 2"
    " WHEN score < ?6 THEN 3 ELSE 4 END AS band, COUNT(*), SUM(replied) FROM greeted GROUP BY band";
// edited is part of the grouping, so one variant can give two rows. exp_id IS NULL sorts as 0 or
// 1, which puts the rows with an id first whatever their counts.
const char* const SQL_BY_VARIANT = GREETED_JOBS
    "SELECT exp_id, var_id, edited, COUNT(*) AS greeted, SUM(replied) FROM greeted GROUP BY exp_id, var_id, edited"
    " ORDER BY exp_id IS NULL, greeted DESC, exp_id, var_id, edited";

// The band numbers and ?3 to ?6 are written out by hand in the query, so a change of SCORE_BANDS
// has to stop the build until the CASE, including its 5 for a missing score, is changed too.
static_assert(SCORE_BANDS == 5, "SQL_BY_SCORE names five bands");

std::string day_text(double epoch) {
  const auto t = clock::local_time(epoch);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

// The local midnight `offset` days after the day of `t`.
double midnight(const clock::LocalTime& t, int offset) {
  // Counts calendar days instead of adding 86400 seconds, so a day on which the clocks change
  // keeps its true length. The day may leave the month: offset -1 on the 1st passes day 0, and
  // local_to_epoch has to carry that into the month before.
  return clock::local_to_epoch(t.year, t.month, t.day + offset, 0, 0, 0);
}

json rate(std::int64_t greeted, std::int64_t replied) {
  // The casts avoid integer division: 3 replied of 8 greeted gives 0.375, not 0.
  return greeted > 0 ? json(static_cast<double>(replied) / static_cast<double>(greeted)) : json(nullptr);
}

json group(json g, std::int64_t greeted, std::int64_t replied) {
  g["greeted"] = greeted;
  g["replied"] = replied;
  g["rate"] = rate(greeted, replied);
  return g;
}

// An experiment's or a variant's id as the result held it.
json id_value(Stmt& s, int col, const std::string& text) {
  switch (s.type(col)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return s.integer(col);
    case SQLITE_FLOAT: return s.real(col);
    default: return text;
  }
}

}  // namespace

json stats(Store& store, double now, std::optional<int> days) {
  // Checked before the store is used. The range becomes one array entry per day, so the limit also
  // bounds the size of the query's parameter.
  if (days && (*days < 1 || *days > MAX_DAYS))
    throw std::invalid_argument("days must be between 1 and " + std::to_string(MAX_DAYS));
  // Taken once from `now`, so every midnight below counts from the same day even if the real clock
  // passes midnight meanwhile.
  const clock::LocalTime today = clock::local_time(now);

  json out = json::object();
  store.read_sql([&](Conn& c) {
    // The days of the range, oldest first.
    int first = 0;  // offset of the first day from today (<= 0)
    if (days) {
      // Today is one of the days: 7 gives -6, and offsets -6 to 0 are seven days; 1 gives 0, today
      // alone.
      first = -(*days - 1);
    } else {
      // MIN over no rows still returns a row, holding NULL, so the type is tested as well as
      // step(). With no activity, or none before today, `first` stays 0 and the range is today.
      Stmt s(c, SQL_FIRST_ACTIVITY);
      if (s.step() && s.type(0) != SQLITE_NULL && s.real(0) < midnight(today, 0)) {
        // For an event at 15:00 two days ago, the midnights at offsets 0 and -1 are later than it
        // and the one at -2 is not, so the walk stops at -2. An event exactly at midnight belongs
        // to the day it starts.
        const double since = s.real(0);
        // Whole days back until the day that holds the first event.
        while (first > -MAX_DAYS && midnight(today, first) > since) --first;
      }
    }
    json bounds = json::array();
    std::vector<std::string> labels;
    // `first` is never above 0, so this runs at least once and front() and back() below have an
    // element. A day's stop is computed like the next day's start, which leaves no gap or overlap.
    for (int i = first; i <= 0; ++i) {
      const double start = midnight(today, i);
      bounds.push_back(json::array({start, midnight(today, i + 1)}));
      labels.push_back(day_text(start));
    }
    const double since = bounds.front()[0].get<double>();
    // Tomorrow's midnight, not `now`, so the whole of today is inside the range.
    const double until = bounds.back()[1].get<double>();

    json per_day = json::array();
    std::int64_t greetings = 0, unknown = 0, replies = 0, unmatched = 0;
    {
      Stmt s(c, SQL_PER_DAY);
      s.bind(1, json_text::dumps(bounds));
      while (s.step()) {
        // The query returns the pair's position in `bounds`, and labels was filled in the same
        // order, so the index finds the day's name.
        const auto i = static_cast<std::size_t>(s.integer(0));
        json d = {{"day", labels.at(i)},       {"greetings", s.integer(1)},        {"unknown", s.integer(2)},
                  {"replies", s.integer(3)}, {"replies_unmatched", s.integer(4)}};
        // The totals are summed from the rows, so they agree with per_day.
        greetings += s.integer(1);
        unknown += s.integer(2);
        replies += s.integer(3);
        unmatched += s.integer(4);
        per_day.push_back(std::move(d));
      }
    }

    // These count jobs where `greetings` counts runs: a job greeted twice in the range adds 2
    // there and 1 here.
    std::int64_t greeted_jobs = 0, replied_jobs = 0;
    {
      Stmt s(c, SQL_GREETED_TOTAL);
      s.bind(1, since).bind(2, until);
      if (s.step()) {
        greeted_jobs = s.integer(0);
        replied_jobs = s.integer(1);
      }
    }

    json by_site = json::array();
    {
      Stmt s(c, SQL_BY_SITE);
      s.bind(1, since).bind(2, until);
      while (s.step()) by_site.push_back(group({{"site", s.text(0)}}, s.integer(1), s.integer(2)));
    }

    json by_score = json::array();
    {
      // GROUP BY returns no row for a band without jobs, so the zeros stand for it. The extra last
      // slot holds the jobs without a score.
      std::int64_t greeted[SCORE_BANDS + 1] = {}, replied[SCORE_BANDS + 1] = {};
      Stmt s(c, SQL_BY_SCORE);
      s.bind(1, since).bind(2, until);
      // Starts at 1 because the first band has no min to dereference. Band 1 binds 60 to ?3 and
      // band 4 binds 90 to ?6; a score of 72 then fails ?3 and ?4, passes below ?5 and lands in
      // band 2.
      for (int b = 1; b < SCORE_BANDS; ++b) s.bind(2 + b, *SCORE_BAND_LIST[b].min);
      while (s.step()) {
        const auto b = static_cast<std::size_t>(s.integer(0));
        greeted[b] = s.integer(1);
        replied[b] = s.integer(2);
      }
      auto bound = [](const std::optional<double>& v) { return v ? json(*v) : json(nullptr); };
      // Output follows SCORE_BAND_LIST, since the query does not order its rows.
      for (int b = 0; b < SCORE_BANDS; ++b) {
        const ScoreBand& band = SCORE_BAND_LIST[b];
        by_score.push_back(group({{"band", band.key}, {"min", bound(band.min)}, {"max", bound(band.max)}},
                                 greeted[b], replied[b]));
      }
      if (greeted[SCORE_BANDS] > 0)
        by_score.push_back(group({{"band", "none"}, {"min", nullptr}, {"max", nullptr}}, greeted[SCORE_BANDS],
                                 replied[SCORE_BANDS]));
    }

    json by_variant = json::array();
    {
      Stmt s(c, SQL_BY_VARIANT);
      s.bind(1, since).bind(2, until);
      while (s.step()) {
        json key = {{"experiment_id", id_value(s, 0, s.text(0))}, {"variant_id", id_value(s, 1, s.text(1))}};
        if (!key["experiment_id"].is_null()) key["edited"] = s.integer(2) != 0;
        by_variant.push_back(group(std::move(key), s.integer(3), s.integer(4)));
      }
    }

    // `days` stays null for the whole history, while the other fields give the range that was
    // worked out. `until` is exclusive, so it lies one midnight after the start of last_day.
    out["range"] = {{"days", days ? json(*days) : json(nullptr)},
                    {"since", since},
                    {"until", until},
                    {"first_day", labels.front()},
                    {"last_day", labels.back()}};
    out["totals"] = {{"greetings", greetings},       {"unknown", unknown},           {"replies", replies},
                     {"replies_unmatched", unmatched}, {"greeted_jobs", greeted_jobs}, {"replied_jobs", replied_jobs},
                     {"reply_rate", rate(greeted_jobs, replied_jobs)}};
    out["per_day"] = std::move(per_day);
    out["by_site"] = std::move(by_site);
    out["by_score"] = std::move(by_score);
    out["by_variant"] = std::move(by_variant);
    // Unmatched replies count as activity here, though they enter no rate.
    out["empty"] = greetings == 0 && unknown == 0 && replies == 0 && unmatched == 0;
  });
  return out;
}

}  // namespace tarvelo::history
