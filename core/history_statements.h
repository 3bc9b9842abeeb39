// The statements of the job history's jobs and runs, and the readers of the
// rows they select (the column lists and the readers go together). Not for
// use outside the store.
#pragma once

#include "core/history.h"
#include "core/history_sql.h"

namespace tarvelo::history::sql {

#define JOB_COLUMNS                                                                                       \
  "j.key, j.site, j.title, j.company, j.salary, j.city, j.url, j.description, j.url_key, j.fields_key, " \
  "j.text_key, j.first_seen, j.last_seen, j.decision, j.reason, j.decided_at, j.score, j.opener, "        \
  "j.send_state, j.send_state_at, (SELECT COUNT(*) FROM runs r WHERE r.job_key = j.key)"

#define RUN_COLUMNS                                                                                  \
  "id, job_key, at, kind, input_digest, result, opener, decision, reason, score, send_state, " \
  "send_state_at"

// The job that identities ?1 (address), ?2 (card) and ?3 (text) name: it
// shares one of them, and none of its stronger identities contradicts.
#define MATCHES_IDENTITIES                                                                  \
  "((?1 <> '' AND j.url_key = ?1)"                                                         \
  " OR (?2 <> '' AND j.fields_key = ?2 AND (j.url_key = '' OR ?1 = ''))"                   \
  " OR (?3 <> '' AND j.text_key = ?3 AND (j.url_key = '' OR ?1 = '') AND (j.fields_key = '' OR ?2 = '')))"

inline constexpr const char* SQL_RESOLVE =
    "SELECT j.key FROM jobs j WHERE " MATCHES_IDENTITIES
    " ORDER BY (?1 <> '' AND j.url_key = ?1) DESC, (?2 <> '' AND j.fields_key = ?2) DESC, j.last_seen DESC, j.rowid DESC"
    " LIMIT 1";

inline constexpr const char* SQL_INSERT_JOB =
    "INSERT INTO jobs (key, site, title, company, salary, city, url, description, url_key, fields_key, text_key,"
    " first_seen, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)";

// New facts over old ones; identities only where none was known, except the
// text's, which follows the latest description.
inline constexpr const char* SQL_MERGE_JOB =
    "UPDATE jobs SET"
    " site = CASE WHEN ?2 <> '' THEN ?2 ELSE site END,"
    " title = CASE WHEN ?3 <> '' THEN ?3 ELSE title END,"
    " company = CASE WHEN ?4 <> '' THEN ?4 ELSE company END,"
    " salary = CASE WHEN ?5 <> '' THEN ?5 ELSE salary END,"
    " city = CASE WHEN ?6 <> '' THEN ?6 ELSE city END,"
    " url = CASE WHEN ?7 <> '' THEN ?7 ELSE url END,"
    " description = CASE WHEN ?8 <> '' THEN ?8 ELSE description END,"
    " url_key = CASE WHEN url_key = '' THEN ?9 ELSE url_key END,"
    " fields_key = CASE WHEN fields_key = '' THEN ?10 ELSE fields_key END,"
    " text_key = CASE WHEN ?11 <> '' THEN ?11 ELSE text_key END,"
    " last_seen = MAX(last_seen, ?12)"
    " WHERE key = ?1";

inline constexpr const char* SQL_INSERT_RUN =
    "INSERT INTO runs (job_key, at, kind, input_digest, result, opener, decision, reason, score, send_state,"
    " send_state_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, CASE WHEN ?10 <> '' THEN ?2 ELSE 0 END)";

// What a decision tells of the job: a verdict (passed or skipped) more than
// a failure, a failure more than none.
#define DECISION_RANK(d) "(CASE " d " WHEN 'passed' THEN 2 WHEN 'skipped' THEN 2 WHEN 'failed' THEN 1 ELSE 0 END)"
// Whether the run's decision ?2 becomes the job's. A failed run of the AI
// steps never takes the place of a verdict: the job was not judged again
// (the run keeps its own decision). A send run's decision always does: its
// failure is what became of the job's last verdict (?8: a send run).
#define TAKES_DECISION "(?2 <> '' AND (?8 OR " DECISION_RANK("?2") " >= " DECISION_RANK("decision") "))"

// The job's summary after a run (or a run's new state): ?2 decision, ?3
// reason, ?4 time, ?5 score, ?6 opener, ?7 send state, ?8 whether it is a
// send run. The job keeps its verdict (see TAKES_DECISION) with that
// decision's reason and time. A sent job stays sent, an unknown one stays
// unknown unless it is sent.
inline constexpr const char* SQL_SUMMARY =
    "UPDATE jobs SET"
    " decision = CASE WHEN " TAKES_DECISION " THEN ?2 ELSE decision END,"
    " reason = CASE WHEN " TAKES_DECISION " THEN ?3 ELSE reason END,"
    " decided_at = CASE WHEN " TAKES_DECISION " THEN ?4 ELSE decided_at END,"
    " score = COALESCE(?5, score),"
    " opener = CASE WHEN ?6 <> '' THEN ?6 ELSE opener END,"
    " send_state_at = CASE WHEN ?7 = '' OR send_state = 'sent' OR (send_state = 'unknown' AND ?7 <> 'sent')"
    "   THEN send_state_at ELSE ?4 END,"
    " send_state = CASE WHEN ?7 = '' OR send_state = 'sent' OR (send_state = 'unknown' AND ?7 <> 'sent')"
    "   THEN send_state ELSE ?7 END,"
    " last_seen = MAX(last_seen, ?4)"
    " WHERE key = ?1";

inline constexpr const char* SQL_INSERT_EVENT =
    "INSERT INTO send_events (run_id, state, at, reason) VALUES (?1, ?2, ?3, ?4)";

inline constexpr const char* SQL_RUN_STATE = "SELECT job_key, kind, send_state FROM runs WHERE id = ?1";

inline constexpr const char* SQL_ADVANCE =
    "UPDATE runs SET send_state = ?2, send_state_at = ?3,"
    " reason = CASE WHEN ?4 <> '' THEN ?4 ELSE reason END,"
    " opener = COALESCE(?5, opener), score = COALESCE(?6, score), result = COALESCE(?7, result),"
    " decision = COALESCE(?8, decision)"
    " WHERE id = ?1";

inline constexpr const char* SQL_JOB_BY_KEY = "SELECT " JOB_COLUMNS " FROM jobs j WHERE j.key = ?1";

inline constexpr const char* SQL_JOB_BY_ANY_KEY =
    "SELECT " JOB_COLUMNS " FROM jobs j WHERE j.key = ?1 OR j.url_key = ?1 OR j.fields_key = ?1 OR j.text_key = ?1"
    " ORDER BY j.key = ?1 DESC, j.last_seen DESC LIMIT 1";

inline constexpr const char* SQL_HAS_STATE =
    "SELECT EXISTS (SELECT 1 FROM jobs j JOIN runs r ON r.job_key = j.key WHERE " MATCHES_IDENTITIES
    " AND r.send_state IN (SELECT value FROM json_each(?4)))";

inline constexpr const char* SQL_KEYS_IN_STATES =
    "SELECT j.key, j.url_key, j.fields_key, j.text_key FROM jobs j WHERE EXISTS"
    " (SELECT 1 FROM runs r WHERE r.job_key = j.key AND r.send_state IN (SELECT value FROM json_each(?1)))";

inline constexpr const char* SQL_COUNT_STATES =
    "SELECT COUNT(*) FROM runs WHERE send_state IN (SELECT value FROM json_each(?1)) AND send_state_at >= ?2";

inline constexpr const char* SQL_UNFINISHED =
    "SELECT " RUN_COLUMNS " FROM runs WHERE kind = 'send'"
    " AND send_state NOT IN ('sent', 'skipped', 'unknown', 'failed') ORDER BY id";

// The list's filters: ?2 a JSON list of short words that the index's query
// left out, each in the job's index text `s.body`; ?3 a decision or send
// state, or ''; ?4 the earliest last-seen time, or NULL.
#define LIST_FILTERS                                                                       \
  " AND NOT EXISTS (SELECT 1 FROM json_each(?2) w WHERE instr(s.body, w.value) = 0)"      \
  " AND (?3 = '' OR j.decision = ?3 OR j.send_state = ?3)"                                 \
  " AND (?4 IS NULL OR j.last_seen >= ?4)"
#define LIST_ORDER " ORDER BY j.last_seen DESC, j.rowid DESC LIMIT ?5 OFFSET ?6"

// Without words (?1 and ?2 are not used).
#define LIST_ALL \
  " FROM jobs j WHERE (?3 = '' OR j.decision = ?3 OR j.send_state = ?3) AND (?4 IS NULL OR j.last_seen >= ?4)"
// Short words only: every job's index text is compared (?1 is not used).
#define LIST_SHORT " FROM jobs j JOIN jobs_search s ON s.rowid = j.rowid WHERE 1" LIST_FILTERS
// Longer words: the index's query ?1 finds the jobs, the short words are
// compared with what it found.
#define LIST_MATCH                                                                                       \
  " FROM jobs_search s JOIN jobs j ON j.rowid = s.rowid WHERE jobs_search MATCH ?1" LIST_FILTERS

inline constexpr const char* SQL_LIST_ALL = "SELECT " JOB_COLUMNS LIST_ALL LIST_ORDER;
inline constexpr const char* SQL_LIST_ALL_TOTAL = "SELECT COUNT(*)" LIST_ALL;
inline constexpr const char* SQL_LIST_SHORT = "SELECT " JOB_COLUMNS LIST_SHORT LIST_ORDER;
inline constexpr const char* SQL_LIST_SHORT_TOTAL = "SELECT COUNT(*)" LIST_SHORT;
inline constexpr const char* SQL_LIST_MATCH = "SELECT " JOB_COLUMNS LIST_MATCH LIST_ORDER;
inline constexpr const char* SQL_LIST_MATCH_TOTAL = "SELECT COUNT(*)" LIST_MATCH;

inline constexpr const char* SQL_RUNS_OF_JOB =
    "SELECT " RUN_COLUMNS " FROM runs WHERE job_key = ?1 ORDER BY at DESC, id DESC";
inline constexpr const char* SQL_EVENTS_OF_RUN =
    "SELECT state, at, reason FROM send_events WHERE run_id = ?1 ORDER BY id";

inline constexpr const char* SQL_COUNT_JOBS = "SELECT COUNT(*) FROM jobs";
inline constexpr const char* SQL_COUNT_DECISIONS =
    "SELECT COUNT(*), COALESCE(SUM(decision = 'passed'), 0), COALESCE(SUM(decision = 'skipped'), 0),"
    " COALESCE(SUM(decision = 'failed'), 0) FROM jobs WHERE decision <> '' AND decided_at >= ?1";
inline constexpr const char* SQL_SKIP_REASONS =
    "SELECT reason, COUNT(*) AS n FROM jobs WHERE decision = 'skipped' AND decided_at >= ?1"
    " GROUP BY reason ORDER BY n DESC, reason";

inline constexpr const char* SQL_SIZE_ONE =
    "SELECT COUNT(*), (SELECT COUNT(*) FROM runs WHERE job_key = ?1) FROM jobs WHERE key = ?1";
inline constexpr const char* SQL_SIZE_ALL = "SELECT (SELECT COUNT(*) FROM jobs), (SELECT COUNT(*) FROM runs)";
inline constexpr const char* SQL_DELETE_EVENTS_OF =
    "DELETE FROM send_events WHERE run_id IN (SELECT id FROM runs WHERE job_key = ?1)";
inline constexpr const char* SQL_DELETE_RUNS_OF = "DELETE FROM runs WHERE job_key = ?1";
inline constexpr const char* SQL_DELETE_JOB = "DELETE FROM jobs WHERE key = ?1";
inline constexpr const char* SQL_DELETE_ALL_REPLIES = "DELETE FROM replies";
inline constexpr const char* SQL_DELETE_ALL_EVENTS = "DELETE FROM send_events";
inline constexpr const char* SQL_DELETE_ALL_RUNS = "DELETE FROM runs";
inline constexpr const char* SQL_DELETE_ALL_JOBS = "DELETE FROM jobs";

#undef JOB_COLUMNS
#undef RUN_COLUMNS
#undef MATCHES_IDENTITIES
#undef DECISION_RANK
#undef TAKES_DECISION
#undef LIST_FILTERS
#undef LIST_ORDER
#undef LIST_ALL
#undef LIST_SHORT
#undef LIST_MATCH

// A row of JOB_COLUMNS, a row of RUN_COLUMNS (a run's result that is not
// JSON is kept as its text).
Job read_job_row(const Stmt& s);
Run read_run_row(const Stmt& s);

}  // namespace tarvelo::history::sql
