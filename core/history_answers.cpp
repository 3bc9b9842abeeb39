/*
 * Keeps the state of what is done about a recruiter's reply (an answer, the acceptance of a resume
 * request) and of the one follow-up a greeted job may have. The writers share one path inside
 * Store::write_sql: make sure the row exists, read its current state, check the move, update the
 * row, then append to action_events. A refused move raises, so the whole transaction rolls back
 * and row and event log stay in step. Triggers in the schema guard the moves that follow a
 * possible send a second time, below the C++ checks. Readers go through Store::read_sql and turn
 * rows into records by column position.
 */
#include "core/history_answers.h"

#include <algorithm>

#include "core/history_sql.h"
#include "lib/clock.h"

namespace tarvelo::history {
namespace {

using sql::Conn;
using sql::Stmt;

// The database's own guard of the rules: a state that may have been sent
// changes only from verified to sent or unknown. `T`, `C`: table, column.
#define ONCE_TRIGGER(NAME, T, C)                                                                            \
  "CREATE TRIGGER IF NOT EXISTS " NAME " BEFORE UPDATE OF " C " ON " T                                       \
  " WHEN (OLD." C " IN ('sent', 'unknown') AND NEW." C " IS NOT OLD." C ")"                                 \
  " OR (OLD." C " = 'verified' AND NEW." C " NOT IN ('verified', 'sent', 'unknown'))"                       \
  " BEGIN SELECT RAISE(ABORT, 'a message that may have been sent is never sent again'); END"

// The order is a contract with read_reply, which reads by index: r.digest is 16, the status 17,
// resume_at 25. A column added in the middle shifts all that follow it. The COALESCE values for a
// reply without a row of actions equal the defaults of reply_actions, so such a reply reads the
// same as one whose row was just made.
#define REPLY_COLUMNS                                                                                      \
  "r.id, r.at, r.site, r.recruiter, r.company, r.title, r.text, r.newest, r.card, r.intent, r.confidence," \
  " r.summary, r.failure, COALESCE(r.job_key, ''), r.run_id, r.opener, r.digest,"                        \
  " COALESCE(a.status, 'new'), COALESCE(a.status_at, 0), COALESCE(a.answer, ''),"                          \
  " COALESCE(a.answer_state, ''), COALESCE(a.answer_reason, ''), COALESCE(a.answer_at, 0),"                \
  " COALESCE(a.resume_state, ''), COALESCE(a.resume_reason, ''), COALESCE(a.resume_at, 0)"

// The left join keeps replies that nobody has acted on. reply_id is the primary key of
// reply_actions, so a reply is not doubled by it.
#define REPLY_FROM " FROM replies r LEFT JOIN reply_actions a ON a.reply_id = r.id"

// The id breaks ties between replies of the same time, so that pages cut by LIMIT and OFFSET have
// a settled order.
const char* const SQL_LIST_ALL =
    "SELECT " REPLY_COLUMNS REPLY_FROM " ORDER BY r.at DESC, r.id DESC LIMIT ?1 OFFSET ?2";
const char* const SQL_COUNT_ALL = "SELECT COUNT(*) FROM replies";
// The status is ?3 so that the limit and offset keep the places they have in SQL_LIST_ALL. The
// filter needs the COALESCE: a reply without a row of actions has a NULL status here and would be
// missed when 'new' is asked for.
const char* const SQL_LIST_STATUS = "SELECT " REPLY_COLUMNS REPLY_FROM
                                    " WHERE COALESCE(a.status, 'new') = ?3 ORDER BY r.at DESC, r.id DESC"
                                    " LIMIT ?1 OFFSET ?2";
const char* const SQL_COUNT_STATUS =
    "SELECT COUNT(*)" REPLY_FROM " WHERE COALESCE(a.status, 'new') = ?1";
const char* const SQL_FIND_REPLY = "SELECT " REPLY_COLUMNS REPLY_FROM " WHERE r.id = ?1";
const char* const SQL_REPLY_EXISTS = "SELECT 1 FROM replies WHERE id = ?1";
// An existing row is left as it is, with its states; a new one gets every other column from the
// table's defaults.
const char* const SQL_ENSURE_ACTIONS = "INSERT OR IGNORE INTO reply_actions (reply_id) VALUES (?1)";
const char* const SQL_SET_STATUS = "UPDATE reply_actions SET status = ?2, status_at = ?3 WHERE reply_id = ?1";
const char* const SQL_ANSWER_STATE = "SELECT answer_state FROM reply_actions WHERE reply_id = ?1";
const char* const SQL_SET_ANSWER =
    "UPDATE reply_actions SET answer_state = ?2, answer_reason = ?3, answer_at = ?4 WHERE reply_id = ?1";
const char* const SQL_SET_ANSWER_TEXT = "UPDATE reply_actions SET answer = ?2 WHERE reply_id = ?1";
const char* const SQL_RESUME_STATE = "SELECT resume_state FROM reply_actions WHERE reply_id = ?1";
const char* const SQL_SET_RESUME =
    "UPDATE reply_actions SET resume_state = ?2, resume_reason = ?3, resume_at = ?4 WHERE reply_id = ?1";
// Only a new reply becomes answered: one the user ignored stays ignored, and one already answered
// keeps its first time.
const char* const SQL_ANSWERED =
    "UPDATE reply_actions SET status = 'answered', status_at = ?2 WHERE reply_id = ?1 AND status = 'new'";
// follow_up_id stays NULL here, as the table's CHECK demands exactly one of the two owners.
const char* const SQL_REPLY_EVENT =
    "INSERT INTO action_events (reply_id, what, state, at, reason) VALUES (?1, ?2, ?3, ?4, ?5)";
const char* const SQL_REPLY_EVENTS =
    "SELECT what, state, at, reason FROM action_events WHERE reply_id = ?1 ORDER BY id";

// The latest send run of each job that was sent, with what its follow-up
// is (when it has one).
#define GREETED                                                                                             \
  "SELECT j.key, j.site, j.title, j.company, r.opener, r.id, r.send_state_at,"                              \
  " COALESCE(f.state, ''), COALESCE(f.text, ''), COALESCE(f.reason, '')"                                    \
  " FROM jobs j JOIN runs r ON r.id = (SELECT r2.id FROM runs r2 WHERE r2.job_key = j.key AND r2.kind = 'send'" \
  " AND r2.send_state = 'sent' ORDER BY r2.send_state_at DESC, r2.id DESC LIMIT 1)"                         \
  " LEFT JOIN follow_ups f ON f.job_key = j.key"

// Jobs whose latest sent run is at or before ?1, without any reply linked to them, latest greeting
// first. A follow-up that failed or stopped at approved or typed leaves its job in the list, since
// a new attempt is allowed from there; from verified on the message may be out, so the job drops
// out.
const char* const SQL_CANDIDATES =
    GREETED " WHERE r.send_state_at <= ?1"
            " AND NOT EXISTS (SELECT 1 FROM replies p WHERE p.job_key = j.key)"
            " AND COALESCE(f.state, '') NOT IN ('verified', 'sent', 'unknown')"
            " ORDER BY r.send_state_at DESC, j.key LIMIT ?2";
// Gives a row for any job with a sent run, even when no follow-up exists; the state, text and
// reason are then empty.
const char* const SQL_FOLLOW_UP_OF = GREETED " WHERE j.key = ?1";
const char* const SQL_FOLLOW_UP_ID = "SELECT id, state FROM follow_ups WHERE job_key = ?1";
// State and text are left to their defaults, so a fresh row stands at the empty state until
// SQL_SET_FOLLOW_UP moves it in the same transaction.
const char* const SQL_INSERT_FOLLOW_UP =
    "INSERT INTO follow_ups (job_key, run_id, at) VALUES (?1, ?2, ?3)";
const char* const SQL_SET_FOLLOW_UP =
    "UPDATE follow_ups SET state = ?2, reason = ?3, state_at = ?4 WHERE id = ?1";
// Apart from the state's update, so that a move that brings no text leaves the stored one alone.
const char* const SQL_SET_FOLLOW_UP_TEXT = "UPDATE follow_ups SET text = ?2 WHERE id = ?1";
const char* const SQL_FOLLOW_UP_EVENT =
    "INSERT INTO action_events (follow_up_id, what, state, at, reason) VALUES (?1, 'follow_up', ?2, ?3, ?4)";
const char* const SQL_FOLLOW_UP_EVENTS =
    "SELECT e.what, e.state, e.at, e.reason FROM action_events e JOIN follow_ups f ON f.id = e.follow_up_id"
    " WHERE f.job_key = ?1 ORDER BY e.id";

bool is_status(const std::string& s) { return s == REPLY_NEW || s == REPLY_ANSWERED || s == REPLY_IGNORED; }

// Called before any SQL runs: a misspelt filter raises instead of giving an empty page.
void check_status(const std::string& s) {
  if (!is_status(s)) throw Error("unknown reply status: " + s);
}

// `from` is the stored state, "" when nothing was begun. It has to be read in the same write
// transaction as the update that follows, or another writer could move the row in between.
void check_move(const std::string& what, const std::string& from, const std::string& to) {
  if (!is_action_state(to)) throw Error("unknown state of " + what + ": " + to);
  if (!action_move_allowed(from, to))
    throw Error(what + " cannot move from " + (from.empty() ? "(none)" : from) + " to " + to);
}

ReplyEvent read_reply(const Stmt& s) {
  ReplyEvent r;
  r.id = s.integer(0);
  r.at = s.real(1);
  r.site = s.text(2);
  r.recruiter = s.text(3);
  r.company = s.text(4);
  r.title = s.text(5);
  r.text = s.text(6);
  r.newest = s.text(7);
  r.card = s.text(8);
  r.intent = s.text(9);
  // Read as an optional, because a reply may have no confidence; to_json passes that on as null.
  r.confidence = s.opt_real(10);
  r.summary = s.text(11);
  r.failure = s.text(12);
  r.job_key = s.text(13);
  r.run_id = s.integer(14);
  r.opener = s.text(15);
  r.digest = s.text(16);
  r.status = s.text(17);
  r.status_at = s.real(18);
  r.answer = s.text(19);
  r.answer_state = s.text(20);
  r.answer_reason = s.text(21);
  r.answer_at = s.real(22);
  r.resume_state = s.text(23);
  r.resume_reason = s.text(24);
  r.resume_at = s.real(25);
  return r;
}

// Follows the column order of GREETED. greeted_at is the time the greeting's run was sent, not a
// time of the follow-up itself.
FollowUp read_follow_up(const Stmt& s) {
  FollowUp f;
  f.job_key = s.text(0);
  f.site = s.text(1);
  f.title = s.text(2);
  f.company = s.text(3);
  f.opener = s.text(4);
  f.run_id = s.integer(5);
  f.greeted_at = s.real(6);
  f.state = s.text(7);
  f.text = s.text(8);
  f.reason = s.text(9);
  return f;
}

// Serves both event queries, which therefore must select the same four columns: what, state, at,
// reason.
std::vector<ActionEvent> read_events(Stmt& s) {
  std::vector<ActionEvent> out;
  while (s.step()) out.push_back(ActionEvent{s.text(0), s.text(1), s.real(2), s.text(3)});
  return out;
}

// Inside a write: the reply's row of actions, made when it has none; Error
// when there is no such reply.
void ensure_actions(Conn& c, std::int64_t id) {
  {
    // INSERT OR IGNORE alone would not name the missing reply, so its existence is asked first.
    Stmt e(c, SQL_REPLY_EXISTS);
    e.bind(1, id);
    if (!e.step()) throw Error("no reply " + std::to_string(id));
  }
  // The updates that come after match on reply_id; without this row they would change nothing and
  // report nothing.
  Stmt s(c, SQL_ENSURE_ACTIONS);
  s.bind(1, id);
  s.run();
}

// The state in the one column that `sql` selects for this id. No row and a row where nothing was
// begun both give "", which action_move_allowed takes as the start.
std::string current(Conn& c, const char* sql, std::int64_t id) {
  Stmt s(c, sql);
  s.bind(1, id);
  return s.step() ? s.text(0) : std::string();
}

void reply_event(Conn& c, std::int64_t id, const char* what, const std::string& state, double at,
                 const std::string& reason) {
  Stmt s(c, SQL_REPLY_EVENT);
  s.bind(1, id).bind(2, what).bind(3, state).bind(4, at).bind(5, reason);
  s.run();
}

}  // namespace

// The statements of the step to schema version 6, to be run in this order: tables come before the
// indexes and triggers on them, and user_version is set last, so that it is reached only after the
// rest. The UNIQUE job_key holds a job to one follow-up row, reused by later attempts. The CHECK
// on action_events compares two NULL tests, so an event with both owners or with none is refused.
// SQLite carries out the cascades only on connections that have foreign keys switched on.
const std::vector<const char*>& sql::answers_schema() {
  // Tables of their own, so that the step can run over a file that has them
  // already (a database taken back to an older version by hand).
  static const std::vector<const char*> step = {
      "CREATE TABLE IF NOT EXISTS reply_actions ("
      " reply_id INTEGER PRIMARY KEY REFERENCES replies(id) ON DELETE CASCADE,"
      " status TEXT NOT NULL DEFAULT 'new' CHECK (status IN ('new', 'answered', 'ignored')),"
      " status_at REAL NOT NULL DEFAULT 0,"
      " answer TEXT NOT NULL DEFAULT '',"
      " answer_state TEXT NOT NULL DEFAULT '',"
      " answer_reason TEXT NOT NULL DEFAULT '',"
      " answer_at REAL NOT NULL DEFAULT 0,"
      " resume_state TEXT NOT NULL DEFAULT '',"
      " resume_reason TEXT NOT NULL DEFAULT '',"
      " resume_at REAL NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS reply_actions_status ON reply_actions(status)",
      "CREATE TABLE IF NOT EXISTS follow_ups ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " job_key TEXT NOT NULL UNIQUE REFERENCES jobs(key) ON DELETE CASCADE,"
      " run_id INTEGER NOT NULL DEFAULT 0,"
      " at REAL NOT NULL,"
      " text TEXT NOT NULL DEFAULT '',"
      " state TEXT NOT NULL DEFAULT '',"
      " state_at REAL NOT NULL DEFAULT 0,"
      " reason TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS action_events ("
      " id INTEGER PRIMARY KEY,"
      " reply_id INTEGER REFERENCES replies(id) ON DELETE CASCADE,"
      " follow_up_id INTEGER REFERENCES follow_ups(id) ON DELETE CASCADE,"
      " what TEXT NOT NULL,"
      " state TEXT NOT NULL,"
      " at REAL NOT NULL,"
      " reason TEXT NOT NULL DEFAULT '',"
      " CHECK ((reply_id IS NULL) <> (follow_up_id IS NULL)))",
      "CREATE INDEX IF NOT EXISTS action_events_reply ON action_events(reply_id, id)",
      "CREATE INDEX IF NOT EXISTS action_events_follow_up ON action_events(follow_up_id, id)",
      ONCE_TRIGGER("reply_answer_once", "reply_actions", "answer_state"),
      ONCE_TRIGGER("reply_resume_once", "reply_actions", "resume_state"),
      ONCE_TRIGGER("follow_up_once", "follow_ups", "state"),
      "PRAGMA user_version = 6",
  };
  return step;
}

// The empty state is not among them, so no move can take an action back to "nothing begun".
bool is_action_state(const std::string& s) {
  return s == APPROVED || s == TYPED || s == VERIFIED || s == SENT || s == UNKNOWN || s == FAILED;
}

// Verified counts because it is recorded before the press: after a crash at that point nobody can
// tell whether the message went out.
bool may_have_been_sent(const std::string& s) { return s == VERIFIED || s == SENT || s == UNKNOWN; }

// The usual path is "" -> approved -> typed -> verified -> sent or unknown. For example, "" to
// typed is refused, and typed to failed to approved is a retry. Nothing leads out of sent or
// unknown, which is what keeps a message from going out twice.
bool action_move_allowed(const std::string& from, const std::string& to) {
  // A new attempt over one that failed or ended before the press (typed is
  // recorded before the check of what was typed, verified before the press).
  if (to == APPROVED) return from.empty() || from == APPROVED || from == TYPED || from == FAILED;
  if (to == TYPED) return from == APPROVED;
  // Typed may be left out, but approval may not.
  if (to == VERIFIED) return from == APPROVED || from == TYPED;
  // These are the only ways on from verified. A press whose outcome cannot be told has to end as
  // unknown, as failed would open the way to another attempt.
  if (to == SENT || to == UNKNOWN) return from == VERIFIED;
  if (to == FAILED) return from == APPROVED || from == TYPED;
  return false;
}

// One page of replies, newest first, with the total of all that match the status whatever the
// limit and offset. An empty status means no filter.
ReplyPage list_replies(Store& store, const ReplyQuery& q) {
  if (!q.status.empty()) check_status(q.status);
  // SQLite takes a negative LIMIT as no limit; a negative offset is raised to 0.
  const std::int64_t limit = q.limit < 0 ? -1 : q.limit, offset = std::max<std::int64_t>(q.offset, 0);
  ReplyPage page;
  store.read_sql([&](Conn& c) {
    {
      // The count without a filter has no parameter, so the status is bound only for the other
      // statement.
      Stmt n(c, q.status.empty() ? SQL_COUNT_ALL : SQL_COUNT_STATUS);
      if (!q.status.empty()) n.bind(1, q.status);
      if (n.step()) page.total = n.integer(0);
    }
    Stmt s(c, q.status.empty() ? SQL_LIST_ALL : SQL_LIST_STATUS);
    s.bind(1, limit).bind(2, offset);
    if (!q.status.empty()) s.bind(3, q.status);
    while (s.step()) page.items.push_back(read_reply(s));
  });
  return page;
}

std::optional<ReplyEvent> find_reply(Store& store, std::int64_t id) {
  std::optional<ReplyEvent> out;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_FIND_REPLY);
    s.bind(1, id);
    if (s.step()) out = read_reply(s);
  });
  return out;
}

// Sets the user's own mark and returns false for an unknown id. Any status may follow any other,
// and the answer and resume states are not touched. A reply put back to new becomes answered again
// once an action on it is recorded as sent or unknown.
bool set_reply_status(Store& store, std::int64_t id, const std::string& status) {
  check_status(status);
  bool found = false;
  store.write_sql([&](Conn& c) {
    {
      // Asked here first, because ensure_actions would raise for a missing reply where this
      // function returns false.
      Stmt e(c, SQL_REPLY_EXISTS);
      e.bind(1, id);
      found = e.step();
    }
    if (!found) return;
    ensure_actions(c, id);
    Stmt s(c, SQL_SET_STATUS);
    s.bind(1, id).bind(2, status).bind(3, clock::now_epoch());
    s.run();
  });
  return found;
}

// Moves the answer to `state` and logs it in one transaction. Raises Error for an unknown reply or
// a move that action_move_allowed refuses, and then nothing is stored.
void advance_answer(Store& store, std::int64_t reply_id, const std::string& state, const std::string& reason,
                    const std::optional<std::string>& text) {
  // One time for the state, the status and the event, so that the three agree.
  const double now = clock::now_epoch();
  store.write_sql([&](Conn& c) {
    ensure_actions(c, reply_id);
    check_move("the answer", current(c, SQL_ANSWER_STATE, reply_id), state);
    {
      // The reason is replaced even by an empty one; earlier reasons remain in the events.
      Stmt s(c, SQL_SET_ANSWER);
      s.bind(1, reply_id).bind(2, state).bind(3, reason).bind(4, now);
      s.run();
    }
    // No text keeps the stored answer, while an empty string replaces it.
    if (text) {
      Stmt s(c, SQL_SET_ANSWER_TEXT);
      s.bind(1, reply_id).bind(2, *text);
      s.run();
    }
    // Unknown is treated like sent: the recruiter may have the message, so the reply no longer
    // waits as new.
    if (state == SENT || state == UNKNOWN) {
      Stmt s(c, SQL_ANSWERED);
      s.bind(1, reply_id).bind(2, now);
      s.run();
    }
    reply_event(c, reply_id, ACTION_ANSWER, state, now, reason);
  });
}

// Works as advance_answer does, on the resume columns and without a text. The two actions move
// independently but share the reply's status: a resume acceptance that was sent marks the reply
// answered even when the answer failed.
void advance_resume(Store& store, std::int64_t reply_id, const std::string& state, const std::string& reason) {
  const double now = clock::now_epoch();
  store.write_sql([&](Conn& c) {
    ensure_actions(c, reply_id);
    check_move("the resume acceptance", current(c, SQL_RESUME_STATE, reply_id), state);
    {
      Stmt s(c, SQL_SET_RESUME);
      s.bind(1, reply_id).bind(2, state).bind(3, reason).bind(4, now);
      s.run();
    }
    if (state == SENT || state == UNKNOWN) {
      Stmt s(c, SQL_ANSWERED);
      s.bind(1, reply_id).bind(2, now);
      s.run();
    }
    reply_event(c, reply_id, ACTION_RESUME, state, now, reason);
  });
}

std::vector<ActionEvent> reply_events(Store& store, std::int64_t reply_id) {
  std::vector<ActionEvent> out;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_REPLY_EVENTS);
    s.bind(1, reply_id);
    out = read_events(s);
  });
  return out;
}

// The caller gives `now`, and `days` may be a fraction. With now = 1000000 and days = 3 the bound
// is 1000000 - 259200 = 740800: a greeting sent at 740800 is listed, one sent at 740801 is not
// yet.
std::vector<FollowUp> follow_up_candidates(Store& store, double now, double days, std::int64_t limit) {
  std::vector<FollowUp> out;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_CANDIDATES);
    s.bind(1, now - days * 86400.0).bind(2, limit < 0 ? std::int64_t{-1} : limit);
    while (s.step()) out.push_back(read_follow_up(s));
  });
  return out;
}

// Empty when the job has no sent run. An empty state in the record means it was greeted but no
// follow-up was begun.
std::optional<FollowUp> find_follow_up(Store& store, const std::string& job_key) {
  std::optional<FollowUp> out;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_FOLLOW_UP_OF);
    s.bind(1, job_key);
    if (s.step()) out = read_follow_up(s);
  });
  return out;
}

// Like advance_answer, but keyed by the job, and the row is made at the first move. Raises Error
// when the job has no sent run, so a job that was not greeted cannot be followed up.
void advance_follow_up(Store& store, const std::string& job_key, const std::string& state, const std::string& reason,
                       const std::optional<std::string>& text) {
  const double now = clock::now_epoch();
  store.write_sql([&](Conn& c) {
    std::int64_t run_id = 0;
    {
      Stmt g(c, SQL_FOLLOW_UP_OF);
      g.bind(1, job_key);
      if (!g.step()) throw Error("the job " + job_key + " was never greeted");
      // Column 5 of GREETED, the latest sent run. It is stored only when the row is made; a later
      // attempt keeps the first value.
      run_id = g.integer(5);
    }
    std::int64_t id = 0;
    std::string from;
    // Fills `id` and `from` when the job has a follow-up and leaves them alone otherwise. Used
    // twice: to look, and to pick up the row just inserted.
    auto find = [&] {
      Stmt f(c, SQL_FOLLOW_UP_ID);
      f.bind(1, job_key);
      if (!f.step()) return false;
      id = f.integer(0);
      from = f.text(1);
      return true;
    };
    if (!find()) {
      // Checked against the empty state before inserting, so a first move other than approved
      // fails before a row is written.
      check_move("the follow-up", "", state);
      Stmt i(c, SQL_INSERT_FOLLOW_UP);
      i.bind(1, job_key).bind(2, run_id).bind(3, now);
      i.run();
      // Fetches the id the database gave the new row, which the updates and the event below need.
      find();
    }
    // For a row made just now this repeats the check with the same outcome; for an existing one it
    // is the check that counts.
    check_move("the follow-up", from, state);
    {
      Stmt s(c, SQL_SET_FOLLOW_UP);
      s.bind(1, id).bind(2, state).bind(3, reason).bind(4, now);
      s.run();
    }
    if (text) {
      Stmt s(c, SQL_SET_FOLLOW_UP_TEXT);
      s.bind(1, id).bind(2, *text);
      s.run();
    }
    Stmt e(c, SQL_FOLLOW_UP_EVENT);
    e.bind(1, id).bind(2, state).bind(3, now).bind(4, reason);
    e.run();
  });
}

std::vector<ActionEvent> follow_up_events(Store& store, const std::string& job_key) {
  std::vector<ActionEvent> out;
  store.read_sql([&](Conn& c) {
    Stmt s(c, SQL_FOLLOW_UP_EVENTS);
    s.bind(1, job_key);
    out = read_events(s);
  });
  return out;
}

// Every field goes out but the digest, which is left out of this form.
json to_json(const ReplyEvent& r) {
  return json::object({{"id", r.id},
                       {"at", r.at},
                       {"site", r.site},
                       {"recruiter", r.recruiter},
                       {"company", r.company},
                       {"title", r.title},
                       {"text", r.text},
                       {"newest", r.newest},
                       {"card", r.card},
                       {"intent", r.intent},
                       {"confidence", r.confidence ? json(*r.confidence) : json(nullptr)},
                       {"summary", r.summary},
                       {"failure", r.failure},
                       {"job_key", r.job_key},
                       {"run_id", r.run_id},
                       {"opener", r.opener},
                       {"status", r.status},
                       {"status_at", r.status_at},
                       {"answer", r.answer},
                       {"answer_state", r.answer_state},
                       {"answer_reason", r.answer_reason},
                       {"answer_at", r.answer_at},
                       {"resume_state", r.resume_state},
                       {"resume_reason", r.resume_reason},
                       {"resume_at", r.resume_at}});
}

json to_json(const FollowUp& f) {
  return json::object({{"job_key", f.job_key},
                       {"site", f.site},
                       {"title", f.title},
                       {"company", f.company},
                       {"opener", f.opener},
                       {"run_id", f.run_id},
                       {"greeted_at", f.greeted_at},
                       {"state", f.state},
                       {"text", f.text},
                       {"reason", f.reason}});
}

json to_json(const ActionEvent& e) {
  return json::object({{"what", e.what}, {"state", e.state}, {"at", e.at}, {"reason", e.reason}});
}

}  // namespace tarvelo::history
