#include "core/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "core/damaged_files.h"
#include "core/history_search.h"
#include "core/history_sql.h"
#include "core/history_statements.h"
#include "lib/clock.h"
#include "lib/files.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/utf8.h"
#include "platform/platform.h"

namespace tarvelo::history {
namespace fs = std::filesystem;

namespace {

void hlog(const std::string& msg) { write_log_line("[History] " + msg); }

using text::lower;

// The SQLite connection and its errors are in core/history_sql.h, the schema
// in history_schema.cpp, the statements and their rows in
// history_statements.h.
using namespace sql;

// The list as a JSON array, the form that json_each takes in the statements on states.
std::string states_json(const std::vector<std::string>& states) {
  json a = json::array();
  for (const auto& s : states) a.push_back(s);
  return json_text::dumps(a);
}

const std::vector<std::string>& state_order() {
  // The way of a send run from start to success; advance compares positions in it. The skipped,
  // unknown and failed states are left out because they can follow any state that is not final.
  static const std::vector<std::string> order = {FOUND, READ, SCORED, DRAFTED, APPROVED, TYPED, VERIFIED, SENT};
  return order;
}

}  // namespace

// ====================================================================
// States (a job's identities are in history_keys.cpp)
// ====================================================================

fs::path default_path() { return state_dir() / FILE_NAME; }

bool is_send_state(std::string_view state) {
  // The order list lacks the skipped, unknown and failed states, which the final test below adds.
  for (const auto& s : state_order())
    if (s == state) return true;
  return is_final_send_state(state);
}

bool is_final_send_state(std::string_view state) {
  return state == SENT || state == SKIPPED || state == UNKNOWN || state == FAILED;
}

// ====================================================================
// The store
// ====================================================================

struct Store::Impl {
  fs::path file;
  std::mutex mu;  // guards everything below but write_mu
  // Stays false after a failed attempt, so the next call tries again.
  bool open = false;
  std::string problem;
  std::string logged;  // the last problem logged, so a lasting one is logged once
  // Checked, ready connections that nobody is using; a Lease takes one out and puts it back.
  std::vector<std::unique_ptr<Conn>> idle;
  // Locked before mu: write holds it while lease takes mu. Code that took it while holding mu
  // could deadlock with a writer.
  std::mutex write_mu;  // one writer of this process at a time

  // ---- connections

  std::unique_ptr<Conn> connect() {
    auto c = std::make_unique<Conn>();
    // With NOMUTEX SQLite does not guard the connection itself, so one thread at a time may use
    // it; handing it out through a Lease keeps to that.
    int rc = sqlite3_open_v2(files::path_to_utf8(file).c_str(), &c->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) c->fail(rc, "cannot open " + files::path_to_utf8(file));
    sqlite3_extended_result_codes(c->db, 0);
    // Closing never writes the WAL into the file: a file found damaged is
    // set aside as it was, with its WAL beside it. The WAL is written back
    // as it fills, and at once when the history is deleted.
    sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Waits up to ten seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(c->db, 10000);
    keep_private();
    // SQLite leaves foreign keys unchecked unless a connection asks for it.
    exec(*c, "PRAGMA foreign_keys = ON");
    exec(*c, "PRAGMA secure_delete = ON");  // what is deleted is overwritten, not left in free pages
    exec(*c, "PRAGMA synchronous = FULL");  // a commit is on the disk when it returns
    return c;
  }

  // The file and its companions are the user's alone (0600; on Windows an
  // ACL of the user). A new file is empty until the first write, which this
  // precedes; SQLite gives the WAL files the main file's mode on Linux, and
  // this makes them private where it does not.
  void keep_private() {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path p = file;
      p += suffix;
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) continue;
      try {
        platform::make_owner_only(p);
      } catch (const platform::Error&) {
        // A file system without access rules (a FAT stick) keeps the file as it is.
      }
    }
  }

  // Opens the file as it is: checks it, turns WAL on and brings the schema
  // up to date. Raises SqlError.
  std::unique_ptr<Conn> open_checked() {
    std::error_code ec;
    // A directory of that name gets a code that counts as damage, so it is renamed aside like a
    // broken file.
    if (fs::exists(file, ec) && !fs::is_regular_file(file, ec))
      throw SqlError(SQLITE_CANTOPEN, files::path_to_utf8(file) + " is not a file");
    auto c = connect();
    // One row with "ok" when the structure holds, otherwise the first problem found. Unlike the
    // full integrity check, it does not compare the indexes with their tables, which keeps
    // starting quick.
    const std::string check = query_text(*c, "PRAGMA quick_check");
    if (check != "ok") throw SqlError(SQLITE_CORRUPT, "quick_check: " + check);
    // Has to come before the journal mode and the migration, since both write to the file.
    check_ours(*c);
    // With a WAL, readers go on while a write is under way. The row that comes back, the mode now
    // in force, is not looked at.
    query_text(*c, "PRAGMA journal_mode = WAL");
    migrate(*c);
    // A second time, because the WAL files may have appeared only with the statements above.
    keep_private();
    return c;
  }

  // Renames the damaged file and its companions aside; the new name.
  std::string set_aside() {
    const std::string name = damaged_files::kept_name(file);
    std::error_code ec;
    // The main file goes first; when it cannot be renamed nothing has been moved, and ensure_open
    // reports the history as unavailable.
    fs::rename(file, file.parent_path() / name);  // raises when it cannot
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path from = file;
      from += suffix;
      // The companions get the same new name with their suffix, the one under which SQLite looks
      // for them, so the kept file can still be opened with its WAL. A failure here is passed
      // over.
      if (fs::exists(from, ec)) fs::rename(from, file.parent_path() / (name + suffix), ec);
    }
    return name;
  }

  void report(const std::string& why) {
    problem = why;
    // ensure_open is tried again at each use, so without this test one lasting problem would be
    // logged each time.
    if (logged != why) hlog("无法打开投递记录数据库（" + why + "），本次不保存投递记录");
    logged = why;
  }

  // Under mu: opens the database when it is not, setting a damaged one aside.
  void ensure_open() {
    if (open) return;
    std::unique_ptr<Conn> c;
    try {
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      c = open_checked();
    } catch (const SqlError& e) {
      std::error_code ec;
      const bool exists = fs::exists(file, ec);
      // Damage without a file, such as a folder that cannot be written to, leaves nothing to
      // rename. Other errors keep the file as well and end in Unavailable.
      if (!is_damage(e.code) || !exists) {
        report(e.what());
        throw Unavailable("投递记录不可用：" + std::string(e.what()));
      }
      std::string name;
      try {
        // The failed connection is closed by now, because its owner went away with the exception;
        // Windows would refuse to rename a file that SQLite still holds open.
        name = set_aside();
      } catch (const std::exception& re) {
        report(std::string(e.what()) + "；无法另存损坏的文件：" + re.what());
        throw Unavailable("投递记录不可用：" + problem);
      }
      hlog("投递记录数据库已损坏或无法读取（" + std::string(e.what()) + "），原文件已另存为 " + name +
           "，已新建一个空的投递记录");
      try {
        // One more attempt, on a new file. If this fails too, the cause is not the old content.
        c = open_checked();
      } catch (const std::exception& e2) {
        report(e2.what());
        throw Unavailable("投递记录不可用：" + std::string(e2.what()));
      }
    } catch (const std::exception& e) {
      report(e.what());
      throw Unavailable("投递记录不可用：" + std::string(e.what()));
    }
    // Logged only after an earlier failure, so a normal start stays silent.
    if (!problem.empty()) hlog("投递记录数据库已可以使用");
    problem.clear();
    logged.clear();
    open = true;
    // The checked connection becomes the first in the pool.
    idle.push_back(std::move(c));
  }

  // ---- leases

  class Lease {
   public:
    Lease(Impl& impl, std::unique_ptr<Conn> c) : impl_(impl), c_(std::move(c)) {}
    ~Lease() {
      if (!c_) return;
      std::lock_guard lk(impl_.mu);
      // Up to 8 idle connections are kept. One beyond that is closed with the member c_, which
      // happens after the lock is gone.
      if (impl_.idle.size() < 8) impl_.idle.push_back(std::move(c_));
    }
    Conn& operator*() { return *c_; }

   private:
    // A reference, so a lease must end before its Store does.
    Impl& impl_;
    std::unique_ptr<Conn> c_;
  };

  Lease lease() {
    std::unique_lock lk(mu);
    // Each lease passes here, so the first use after a failed start opens the database if it can
    // be opened by then.
    ensure_open();
    if (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(c));
    }
    // Opening a connection touches the disk and may wait, so others are let at the pool meanwhile.
    // The file was checked and migrated by ensure_open, so connect alone is enough.
    lk.unlock();
    return Lease(*this, connect());
  }

  // A runtime sign of damage is logged; the next start sets the file aside.
  void note(const SqlError& e) {
    if (!is_damage(e.code)) return;
    std::lock_guard lk(mu);
    const std::string why = std::string("投递记录数据库已损坏：") + e.what() + "；下次启动时会另存原文件并新建";
    if (logged != why) hlog(why);
    logged = why;
  }

  template <class F>
  auto read(F&& fn) {
    // Outlives what fn creates: the statements inside fn are reset before the connection goes back
    // to the pool. fn therefore returns values and must not let a Stmt out.
    auto l = lease();
    try {
      return fn(*l);
    } catch (const SqlError& e) {
      note(e);
      throw;
    }
  }

  template <class F>
  auto write(F&& fn) {
    // Held for the whole transaction, so writers of this process queue here and not on SQLite's
    // lock. It is not recursive: fn must not call write again.
    std::lock_guard wl(write_mu);
    auto l = lease();
    Conn& c = *l;
    try {
      // Takes the write lock at once. A transaction that began by reading and asked for the lock
      // later could be refused when another process had written in between.
      exec(c, "BEGIN IMMEDIATE");
    } catch (const SqlError& e) {
      note(e);
      throw;
    }
    try {
      // A void result cannot be kept in a variable, hence the two branches.
      if constexpr (std::is_void_v<decltype(fn(c))>) {
        fn(c);
        exec(c, "COMMIT");
      } else {
        // Handed out only after the commit, so a caller who gets a result knows that the change is
        // stored. A commit that fails throws and is rolled back below.
        auto r = fn(c);
        exec(c, "COMMIT");
        return r;
      }
    } catch (const SqlError& e) {
      sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
      note(e);
      throw;
    } catch (...) {
      // Errors of the caller's own checks, such as a run that does not exist, undo the transaction
      // without being noted as damage.
      sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // ---- shared steps (inside a write)

  std::string resolve(Conn& c, const JobKeys& k) {
    Stmt s(c, SQL_RESOLVE);
    s.bind(1, k.url_key).bind(2, k.fields_key).bind(3, k.text_key);
    return s.step() ? s.text(0) : std::string();
  }

  // The key of the job that `info` names, created or brought up to date.
  std::string upsert_job(Conn& c, const JobInfo& info, double at) {
    const JobKeys k = job_keys(info);
    // A site, a salary or a city alone cannot identify a job, and a row without a key could not be
    // found again.
    if (k.primary().empty()) throw Error("a job needs an address, a title or company, or its description");
    std::string key = resolve(c, k);
    const bool fresh = key.empty();
    // The strongest identity at creation becomes the row's key. It stays when a stronger one is
    // learned later, because the runs refer to it.
    if (fresh) key = k.primary();
    // Both statements number their parameters alike, ?1 to ?12, so the bindings below fit either;
    // a change to one has to keep the other in step.
    Stmt s(c, fresh ? SQL_INSERT_JOB : SQL_MERGE_JOB);
    s.bind(1, key).bind(2, info.site).bind(3, info.title).bind(4, info.company).bind(5, info.salary);
    s.bind(6, info.city).bind(7, info.url).bind(8, info.description);
    s.bind(9, k.url_key).bind(10, k.fields_key).bind(11, k.text_key).bind(12, at);
    s.run();
    return key;
  }

  void summary(Conn& c, const std::string& key, const std::string& decision, const std::string& reason, double at,
               const std::optional<double>& score, const std::string& opener, const std::string& send_state) {
    Stmt s(c, SQL_SUMMARY);
    s.bind(1, key).bind(2, decision).bind(3, reason).bind(4, at).bind(5, score).bind(6, opener).bind(7, send_state);
    s.bind(8, std::int64_t{send_state.empty() ? 0 : 1});
    s.run();
  }

  std::vector<Run> runs_of(Conn& c, const std::string& key) {
    std::vector<Run> runs;
    {
      Stmt s(c, SQL_RUNS_OF_JOB);
      s.bind(1, key);
      while (s.step()) runs.push_back(read_run_row(s));
    }
    for (auto& r : runs) {
      // Events are written only together with a send state, so runs without one need no query.
      if (r.send_state.empty()) continue;
      Stmt e(c, SQL_EVENTS_OF_RUN);
      e.bind(1, r.id);
      while (e.step()) r.events.push_back({e.text(0), e.real(1), e.text(2)});
    }
    return runs;
  }

  // Best effort: the WAL's old pages go too.
  void checkpoint(Conn& c) { sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr); }
};

Store::Store(fs::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  try {
    std::lock_guard lk(impl_->mu);
    impl_->ensure_open();
  } catch (const std::exception&) {
    // Reported and logged; the program goes on without a history.
  }
}

// Defined where Impl is complete, as the deleter of its unique_ptr requires.
Store::~Store() = default;

const fs::path& Store::file() const { return impl_->file; }

bool Store::available() {
  std::lock_guard lk(impl_->mu);
  try {
    // Not just a look at the flag: a database that could not be opened before is tried again.
    impl_->ensure_open();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Store::read_sql(const std::function<void(sql::Conn&)>& fn) {
  impl_->read([&](Conn& c) { fn(c); });
}

void Store::write_sql(const std::function<void(sql::Conn&)>& fn) {
  impl_->write([&](Conn& c) { fn(c); });
}

std::string Store::problem() const {
  std::lock_guard lk(impl_->mu);
  return impl_->problem;
}

Recorded Store::record_run(const JobInfo& job, const NewRun& run, std::optional<double> at) {
  const double t = at ? *at : clock::now_epoch();
  const std::string digest = sql::digest_hex(json_text::dumps(run.inputs));
  const std::string result = json_text::dumps(run.result);
  if (!run.send_state.empty() && !is_send_state(run.send_state))
    throw Error("unknown send state: " + run.send_state);
  if (run.kind.empty()) throw Error("a run needs its kind");
  return impl_->write([&](Conn& c) {
    Recorded r;
    r.job_key = impl_->upsert_job(c, job, t);
    Stmt s(c, SQL_INSERT_RUN);
    s.bind(1, r.job_key).bind(2, t).bind(3, run.kind).bind(4, digest).bind(5, result).bind(6, run.opener);
    s.bind(7, run.decision).bind(8, run.reason).bind(9, run.score).bind(10, run.send_state);
    s.run();
    r.run_id = sqlite3_last_insert_rowid(c.db);
    if (!run.send_state.empty()) {
      Stmt e(c, SQL_INSERT_EVENT);
      e.bind(1, r.run_id).bind(2, run.send_state).bind(3, t).bind(4, run.reason);
      e.run();
    }
    impl_->summary(c, r.job_key, run.decision, run.reason, t, run.score, run.opener, run.send_state);
    return r;
  });
}

Recorded Store::begin_send(const JobInfo& job, const std::string& state) {
  if (!is_send_state(state)) throw Error("unknown send state: " + state);
  NewRun run;
  run.kind = KIND_SEND;
  run.send_state = state;
  // A job skipped at the outset also counts as a decision, so it shows up among the skipped ones
  // in counts_since.
  if (state == SKIPPED) run.decision = SKIPPED;
  return record_run(job, run);
}

void Store::advance(std::int64_t run_id, const std::string& state, const SendUpdate& u) {
  if (!is_send_state(state)) throw Error("unknown send state: " + state);
  const double t = clock::now_epoch();
  // Left empty when the update has no result, which binds NULL and keeps the stored one.
  std::optional<std::string> result;
  if (u.result) result = json_text::dumps(*u.result);
  std::optional<std::string> decision = u.decision;
  // A decision given by the caller goes before the one that follows from the state.
  if (!decision && state == SKIPPED) decision = SKIPPED;
  impl_->write([&](Conn& c) {
    std::string job_key, kind, current;
    {
      // The state is read inside the write transaction, so no other writer can change it between
      // the checks and the update.
      Stmt s(c, SQL_RUN_STATE);
      s.bind(1, run_id);
      if (!s.step()) throw Error("no run " + std::to_string(run_id) + " in the history");
      job_key = s.text(0);
      kind = s.text(1);
      current = s.text(2);
    }
    if (kind != KIND_SEND || current.empty())
      throw Error("run " + std::to_string(run_id) + " is not a send run");
    // Final means final: a message once sent, or perhaps sent, must not return to a state from
    // which it would be sent again.
    if (is_final_send_state(current))
      throw Error("run " + std::to_string(run_id) + " has already ended (" + current + "), it cannot become " + state);
    const auto& order = state_order();
    auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    // The same state again is allowed and adds an event, and steps may be left out: READ at
    // position 1 may go to APPROVED at 4, while TYPED at 5 may not go back to READ. The three
    // states outside the order are exempt, since they have no position.
    if (state != SKIPPED && state != UNKNOWN && state != FAILED && pos(state) < pos(current))
      throw Error("run " + std::to_string(run_id) + " cannot go back from " + current + " to " + state);
    {
      Stmt s(c, SQL_ADVANCE);
      s.bind(1, run_id).bind(2, state).bind(3, t).bind(4, u.reason).bind(5, u.opener).bind(6, u.score);
      s.bind(7, result).bind(8, decision);
      s.run();
    }
    {
      Stmt e(c, SQL_INSERT_EVENT);
      e.bind(1, run_id).bind(2, state).bind(3, t).bind(4, u.reason);
      e.run();
    }
    // Facts learned during the send go to the run's own job by its key and not to the one that
    // resolve would find, so the run does not change its job.
    if (u.job) {
      const JobKeys k = job_keys(*u.job);
      Stmt s(c, SQL_MERGE_JOB);
      s.bind(1, job_key).bind(2, u.job->site).bind(3, u.job->title).bind(4, u.job->company).bind(5, u.job->salary);
      s.bind(6, u.job->city).bind(7, u.job->url).bind(8, u.job->description);
      s.bind(9, k.url_key).bind(10, k.fields_key).bind(11, k.text_key).bind(12, t);
      s.run();
    }
    // Last, so that the job shows what the run has just become. A missing score arrives as NULL, a
    // missing decision or opener as "", and each leaves the old value.
    impl_->summary(c, job_key, decision.value_or(""), u.reason, t, u.score, u.opener.value_or(""), state);
  });
}

// Takes any identity of a job, not only its key, unlike job_with_runs.
std::optional<Job> Store::find_job(const std::string& key) {
  return impl_->read([&](Conn& c) -> std::optional<Job> {
    Stmt s(c, SQL_JOB_BY_ANY_KEY);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return read_job_row(s);
  });
}

std::optional<Job> Store::find_job(const JobInfo& info) {
  const JobKeys k = job_keys(info);
  if (k.primary().empty()) return std::nullopt;
  return impl_->read([&](Conn& c) -> std::optional<Job> {
    // Finds the key first, with the same rules that record_run uses, so both agree on which job is
    // meant.
    const std::string key = impl_->resolve(c, k);
    if (key.empty()) return std::nullopt;
    Stmt s(c, SQL_JOB_BY_KEY);
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    return read_job_row(s);
  });
}

bool Store::has_send_state(const JobInfo& info, const std::vector<std::string>& states) {
  const JobKeys k = job_keys(info);
  // Without any identity nothing could match, so the database is not asked.
  if (k.primary().empty()) return false;
  return impl_->read([&](Conn& c) {
    Stmt s(c, SQL_HAS_STATE);
    s.bind(1, k.url_key).bind(2, k.fields_key).bind(3, k.text_key).bind(4, states_json(states));
    return s.step() && s.integer(0) != 0;
  });
}

std::vector<std::string> Store::keys_in_states(const std::vector<std::string>& states) {
  return impl_->read([&](Conn& c) {
    // Holds each identity of the jobs found, so a caller can test whichever one it has. The set
    // drops repeats, such as the key that equals one of the other columns, and leaves the result
    // sorted.
    std::set<std::string> keys;
    Stmt s(c, SQL_KEYS_IN_STATES);
    s.bind(1, states_json(states));
    while (s.step())
      for (int i = 0; i < 4; ++i)
        if (auto k = s.text(i); !k.empty()) keys.insert(k);
    return std::vector<std::string>(keys.begin(), keys.end());
  });
}

std::int64_t Store::count_in_states_since(const std::vector<std::string>& states, double since) {
  return impl_->read([&](Conn& c) {
    Stmt s(c, SQL_COUNT_STATES);
    s.bind(1, states_json(states)).bind(2, since);
    return s.step() ? s.integer(0) : std::int64_t{0};
  });
}

std::vector<Run> Store::unfinished_sends() {
  return impl_->read([&](Conn& c) {
    std::vector<Run> runs;
    Stmt s(c, SQL_UNFINISHED);
    while (s.step()) runs.push_back(read_run_row(s));
    return runs;
  });
}

Page Store::list(const Query& q) {
  const SearchWords words = parse_search(q.text);
  // Words bound the time (a plain list, an export of everything, takes as
  // long as the history is long); a client that left stops either.
  const double seconds = words.empty() ? 0 : q.seconds > 0 ? q.seconds : SEARCH_SECONDS;
  return impl_->read([&](Conn& c) {
    SearchBound bound(c.db, seconds, q.stop);
    try {
      // Words of two characters through the index's trigrams that begin
      // with them; those that begin too many, and single characters, are
      // compared with the texts found.
      std::string match = words.match;
      json scanned = json::array();
      for (const auto& w : words.single_characters) scanned.push_back(w);
      for (const auto& w : words.short_words) {
        std::vector<std::string> terms;
        {
          Stmt t(c, SQL_TERMS_OF_SHORT_WORD);
          t.bind(1, w).bind(2, after_every_term_of(w)).bind(3, static_cast<std::int64_t>(MAX_SHORT_WORD_TERMS + 1));
          while (t.step()) terms.push_back(t.text(0));
        }
        if (terms.empty()) return Page{};  // in no text at all
        if (terms.size() > MAX_SHORT_WORD_TERMS) {
          scanned.push_back(w);
          continue;
        }
        match += (match.empty() ? "" : " AND ") + short_word_query(terms);
      }
      const std::string sw = json_text::dumps(scanned);
      const char* sql_total = SQL_LIST_ALL_TOTAL;
      const char* sql_page = SQL_LIST_ALL;
      if (!match.empty()) {
        sql_total = SQL_LIST_MATCH_TOTAL;
        sql_page = SQL_LIST_MATCH;
      } else if (!scanned.empty()) {
        sql_total = SQL_LIST_SHORT_TOTAL;
        sql_page = SQL_LIST_SHORT;
      }
      Page p;
      {
        Stmt s(c, sql_total);
        s.bind(1, match).bind(2, sw).bind(3, q.state).bind(4, q.since);
        p.total = s.step() ? s.integer(0) : 0;
      }
      Stmt s(c, sql_page);
      s.bind(1, match).bind(2, sw).bind(3, q.state).bind(4, q.since);
      s.bind(5, q.limit < 0 ? std::int64_t{-1} : q.limit).bind(6, std::max<std::int64_t>(q.offset, 0));
      while (s.step()) p.jobs.push_back(read_job_row(s));
      return p;
    } catch (const SqlError& e) {
      if (e.code != SQLITE_INTERRUPT || bound.fired().empty()) throw;
      if (bound.fired() == "stop") throw SearchStopped("搜索已停止：页面不再等待结果");
      throw SearchStopped("搜索用时超过 " + std::to_string(static_cast<int>(std::ceil(seconds))) +
                          " 秒，已停止：请换用更具体的词（三个字以上的词搜得最快）");
    }
  });
}

std::optional<std::pair<Job, std::vector<Run>>> Store::job_with_runs(const std::string& key) {
  return impl_->read([&](Conn& c) -> std::optional<std::pair<Job, std::vector<Run>>> {
    Job j;
    {
      // Only the key itself is accepted here. The block ends the statement before runs_of starts
      // its own.
      Stmt s(c, SQL_JOB_BY_KEY);
      s.bind(1, key);
      if (!s.step()) return std::nullopt;
      j = read_job_row(s);
    }
    return std::make_pair(std::move(j), impl_->runs_of(c, key));
  });
}

Counts Store::counts_since(double since) {
  return impl_->read([&](Conn& c) {
    Counts n;
    {
      // The number of jobs covers the whole history; the figures after it count from the given
      // time.
      Stmt s(c, SQL_COUNT_JOBS);
      if (s.step()) n.jobs = s.integer(0);
    }
    {
      Stmt s(c, SQL_COUNT_DECISIONS);
      s.bind(1, since);
      if (s.step()) {
        n.processed = s.integer(0);
        n.passed = s.integer(1);
        n.skipped = s.integer(2);
        n.failed = s.integer(3);
      }
    }
    {
      Stmt s(c, SQL_SKIP_REASONS);
      s.bind(1, since);
      while (s.step()) n.skipped_by_reason.emplace_back(s.text(0), s.integer(1));
    }
    // These two count send runs, unlike the decisions above, which count jobs.
    for (auto [state, out] : {std::pair<const char*, std::int64_t*>{SENT, &n.sent}, {UNKNOWN, &n.unknown}}) {
      Stmt s(c, SQL_COUNT_STATES);
      s.bind(1, states_json({state})).bind(2, since);
      if (s.step()) *out = s.integer(0);
    }
    return n;
  });
}

Removed Store::removal_size(const std::optional<std::string>& key) {
  return impl_->read([&](Conn& c) {
    Removed r;
    // The same statements that the removals count with, so the figures shown beforehand match what
    // is deleted unless a write comes between. Only the statement for one job has a parameter.
    Stmt s(c, key ? SQL_SIZE_ONE : SQL_SIZE_ALL);
    if (key) s.bind(1, *key);
    if (s.step()) {
      r.jobs = s.integer(0);
      r.runs = s.integer(1);
    }
    return r;
  });
}

Removed Store::remove_job(const std::string& key) {
  Removed r = impl_->write([&](Conn& c) {
    Removed n;
    {
      Stmt s(c, SQL_SIZE_ONE);
      s.bind(1, key);
      if (s.step()) n = {s.integer(0), s.integer(1)};
    }
    for (const char* sql : {SQL_DELETE_EVENTS_OF, SQL_DELETE_RUNS_OF, SQL_DELETE_JOB}) {
      Stmt s(c, sql);
      s.bind(1, key);
      s.run();
    }
    // The index keeps what it deleted until its pieces are merged: merged
    // now, the job's words leave the file too.
    if (n.jobs > 0) exec(c, SQL_SEARCH_INDEX_COMPACT);
    return n;
  });
  std::lock_guard wl(impl_->write_mu);
  auto l = impl_->lease();
  impl_->checkpoint(*l);
  return r;
}

Removed Store::remove_all() {
  Removed r = impl_->write([&](Conn& c) {
    Removed n;
    {
      Stmt s(c, SQL_SIZE_ALL);
      if (s.step()) n = {s.integer(0), s.integer(1)};
    }
    // The jobs go first, with their index rows (and, by their cascade, their
    // replies), so that deleting their runs has no index rows left to bring
    // up to date; the runs, events and replies that point at them are gone
    // too before the transaction ends.
    exec(c, "PRAGMA defer_foreign_keys = ON");
    for (const char* sql : {SQL_DELETE_ALL_JOBS, SQL_DELETE_ALL_REPLIES, SQL_DELETE_ALL_EVENTS, SQL_DELETE_ALL_RUNS})
      exec(c, sql);
    exec(c, SQL_SEARCH_INDEX_REBUILD);
    return n;
  });
  // The file is rebuilt without the freed pages, and the WAL emptied.
  std::lock_guard wl(impl_->write_mu);
  auto l = impl_->lease();
  try {
    exec(*l, "VACUUM");
  } catch (const SqlError& e) {
    impl_->note(e);
    throw;
  }
  impl_->checkpoint(*l);
  return r;
}

}  // namespace tarvelo::history
