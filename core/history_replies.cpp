/*
 * Stores recruiters' replies in the replies table and finds the greeted job that a reply belongs
 * to. A reply is known by a digest of its content, which has_reply looks up and record_reply
 * relies on to keep one row per reply. match_job searches the send runs first and then the replies
 * already tied to a job, so the job keys that record_reply stores steer later matches. The queries
 * run inside callbacks given to the store, which hand their results back through captured
 * variables.
 */
#include "core/history_replies.h"

#include "core/history_answers.h"
#include "core/history_sql.h"
#include "lib/clock.h"
#include "lib/json_text.h"
#include "lib/utf8.h"

namespace tarvelo::history {
namespace {

using sql::Conn;
using sql::Stmt;

// Whether one of two folded texts holds the other; texts of fewer than two
// characters tell nothing.
bool one_holds_other(const std::string& a, const std::string& b) {
  // Counts characters and not bytes, as one Chinese character takes three bytes in UTF-8. An empty
  // text must not get past here: find would report it inside any other.
  if (utf8::code_points(a).size() < 2 || utf8::code_points(b).size() < 2) return false;
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

const char* const SQL_HAS_REPLY = "SELECT 1 FROM replies WHERE digest = ?1";
// A row whose digest is already stored is skipped without an error, through the UNIQUE constraint
// on that column.
const char* const SQL_INSERT_REPLY =
    "INSERT OR IGNORE INTO replies (at, site, recruiter, company, title, text, newest, card, intent, confidence,"
    " summary, failure, job_key, run_id, opener, digest)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
// The send runs that were sent (or may have been) on a site, latest first.
const char* const SQL_GREETED =
    "SELECT j.key, j.company, j.title, j.description, r.id, r.opener FROM runs r JOIN jobs j ON j.key = r.job_key"
    " WHERE r.kind = 'send' AND r.send_state IN ('sent', 'unknown') AND j.site = ?1"
    " ORDER BY r.send_state_at DESC, r.id DESC";
const char* const SQL_BY_RECRUITER =
    "SELECT job_key, run_id, opener, recruiter, company FROM replies"
    " WHERE site = ?1 AND job_key IS NOT NULL ORDER BY at DESC, id DESC";

}  // namespace

const std::vector<const char*>& sql::replies_schema() {
  // The version number is raised last, after the table and indexes it stands for. job_key may be
  // NULL, for a reply tied to no job.
  static const std::vector<const char*> step = {
      "CREATE TABLE IF NOT EXISTS replies ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " at REAL NOT NULL,"
      " site TEXT NOT NULL DEFAULT '',"
      " recruiter TEXT NOT NULL DEFAULT '',"
      " company TEXT NOT NULL DEFAULT '',"
      " title TEXT NOT NULL DEFAULT '',"
      " text TEXT NOT NULL,"
      " newest TEXT NOT NULL DEFAULT '',"
      " card TEXT NOT NULL DEFAULT '',"
      " intent TEXT NOT NULL DEFAULT '',"
      " confidence REAL,"
      " summary TEXT NOT NULL DEFAULT '',"
      " failure TEXT NOT NULL DEFAULT '',"
      " job_key TEXT REFERENCES jobs(key) ON DELETE CASCADE,"
      " run_id INTEGER NOT NULL DEFAULT 0,"
      " opener TEXT NOT NULL DEFAULT '',"
      " digest TEXT NOT NULL UNIQUE)",
      "CREATE INDEX IF NOT EXISTS replies_at ON replies(at)",
      "CREATE INDEX IF NOT EXISTS replies_job ON replies(job_key)",
      "PRAGMA user_version = 4",
  };
  return step;
}

bool is_intent(const std::string& intent) {
  return intent == INTENT_INTERESTED || intent == INTENT_NEUTRAL || intent == INTENT_REJECTED ||
         intent == INTENT_NEED_INFO;
}

std::string reply_digest(const ReplyEvent& r) {
  // The names are folded but the text is taken as it is, so "ACME" and "acme" give one digest
  // while an added space in the text gives another. The time is not part of it. The JSON array
  // keeps the fields apart.
  json parts = json::array({r.site, sql::folded(r.recruiter), sql::folded(r.company), sql::folded(r.title), r.text});
  return sql::digest_hex(json_text::dumps(parts));
}

bool has_reply(Store& store, const std::string& digest) {
  bool found = false;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_HAS_REPLY);
    s.bind(1, digest);
    found = s.step();
  });
  return found;
}

bool record_reply(Store& store, ReplyEvent& r) {
  // The digest, the time and the new id are written back into the caller's r; a digest or time
  // already set is kept.
  if (r.digest.empty()) r.digest = reply_digest(r);
  if (r.at == 0) r.at = clock::now_epoch();
  bool recorded = false;
  store.write_sql([&](Conn& c) {
    Stmt s(c, SQL_INSERT_REPLY);
    s.bind(1, r.at).bind(2, r.site).bind(3, r.recruiter).bind(4, r.company).bind(5, r.title).bind(6, r.text);
    s.bind(7, r.newest).bind(8, r.card).bind(9, r.intent).bind(10, r.confidence).bind(11, r.summary);
    s.bind(12, r.failure);
    // An empty key is stored as NULL, because "" would count as a reference to a job and would
    // pass the IS NOT NULL test of SQL_BY_RECRUITER.
    if (r.job_key.empty())
      s.bind_null(13);
    else
      s.bind(13, r.job_key);
    s.bind(14, r.run_id).bind(15, r.opener).bind(16, r.digest);
    s.run();
    // An ignored insert changes 0 rows. The last row id would then still be that of an earlier
    // insert, so it is read only after a real one.
    recorded = sqlite3_changes(c.db) > 0;
    if (recorded) r.id = sqlite3_last_insert_rowid(c.db);
  });
  return recorded;
}

std::vector<ReplyEvent> replies(Store& store, std::int64_t limit) {
  return list_replies(store, ReplyQuery{.status = "", .offset = 0, .limit = limit}).items;
}

std::optional<JobMatch> match_job(Store& store, const std::string& site, const std::string& company,
                                  const std::string& title, const std::string& recruiter) {
  const std::string want_company = sql::folded(company), want_title = sql::folded(title);
  const std::string want_recruiter = sql::folded(recruiter);
  std::optional<JobMatch> out;
  store.read_sql([&](Conn& c) {
    if (!want_company.empty() && !want_title.empty()) {
      Stmt s(c, SQL_GREETED);
      s.bind(1, site);
      while (s.step()) {
        const std::string job_company = sql::folded(s.text(1));
        // The send loop knows a job by its card, which seldom names the
        // company apart: then the card's words or the description must.
        const bool company_ok = job_company.empty()
                                    ? sql::folded(s.text(2) + s.text(3)).find(want_company) != std::string::npos
                                    : one_holds_other(job_company, want_company);
        // Titles match when one holds the other: "Backend Engineer" folds to "backendengineer",
        // which holds "backend".
        if (!company_ok || !one_holds_other(sql::folded(s.text(2)), want_title)) continue;
        // The rows come latest first, so the most recently greeted job that fits wins. The return
        // leaves only the callback.
        out = JobMatch{s.text(0), s.integer(4), s.text(5), "company_title"};
        return;
      }
    }
    // An empty name would equal the blank recruiter of stored replies and tie the reply to an
    // unrelated job.
    if (want_recruiter.empty()) return;
    Stmt s(c, SQL_BY_RECRUITER);
    s.bind(1, site);
    while (s.step()) {
      if (sql::folded(s.text(3)) != want_recruiter) continue;
      // A known company must be equal once folded, which is stricter than the containment used
      // above; an unknown one leaves the recruiter's name to decide.
      if (!want_company.empty() && sql::folded(s.text(4)) != want_company) continue;
      out = JobMatch{s.text(0), s.integer(1), s.text(2), "recruiter"};
      return;
    }
  });
  return out;
}

}  // namespace tarvelo::history
