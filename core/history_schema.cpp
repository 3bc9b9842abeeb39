// The job history's schema: the steps that bring a database of ours from
// one version to the next, and the check that a file is ours before any of
// them runs.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/history.h"
#include "core/history_search.h"
#include "core/history_sql.h"
#include "lib/log.h"

namespace tarvelo::history::sql {

namespace {

void hlog(const std::string& msg) { write_log_line("[History] " + msg); }

// Each step brings the schema from version i to i + 1; the last statement
// of each records the new version. Later versions add steps (new columns
// with defaults, new tables), never rewrite old ones.

// The step that adds the search's index.
constexpr std::size_t SEARCH_INDEX_STEP = 4;

const std::vector<std::vector<const char*>>& migrations() {
  static const std::vector<std::vector<const char*>> steps = {
      // 0 -> 1: jobs and their runs.
      {
          "CREATE TABLE jobs ("
          " key TEXT PRIMARY KEY NOT NULL,"
          " site TEXT NOT NULL DEFAULT '',"
          " title TEXT NOT NULL DEFAULT '',"
          " company TEXT NOT NULL DEFAULT '',"
          " salary TEXT NOT NULL DEFAULT '',"
          " city TEXT NOT NULL DEFAULT '',"
          " url TEXT NOT NULL DEFAULT '',"
          " description TEXT NOT NULL DEFAULT '',"
          " url_key TEXT NOT NULL DEFAULT '',"
          " fields_key TEXT NOT NULL DEFAULT '',"
          " text_key TEXT NOT NULL DEFAULT '',"
          " first_seen REAL NOT NULL,"
          " last_seen REAL NOT NULL,"
          " decision TEXT NOT NULL DEFAULT '',"
          " reason TEXT NOT NULL DEFAULT '',"
          " decided_at REAL NOT NULL DEFAULT 0,"
          " score REAL,"
          " opener TEXT NOT NULL DEFAULT '')",
          "CREATE INDEX jobs_last_seen ON jobs(last_seen)",
          "CREATE INDEX jobs_decided_at ON jobs(decided_at)",
          "CREATE INDEX jobs_url_key ON jobs(url_key)",
          "CREATE INDEX jobs_fields_key ON jobs(fields_key)",
          "CREATE INDEX jobs_text_key ON jobs(text_key)",
          "CREATE TABLE runs ("
          " id INTEGER PRIMARY KEY AUTOINCREMENT,"
          " job_key TEXT NOT NULL REFERENCES jobs(key),"
          " at REAL NOT NULL,"
          " kind TEXT NOT NULL,"
          " input_digest TEXT NOT NULL DEFAULT '',"
          " result TEXT NOT NULL DEFAULT 'null',"
          " opener TEXT NOT NULL DEFAULT '',"
          " decision TEXT NOT NULL DEFAULT '',"
          " reason TEXT NOT NULL DEFAULT '',"
          " score REAL)",
          "CREATE INDEX runs_job ON runs(job_key, at)",
          "PRAGMA user_version = 1",
      },
      // 1 -> 2: the send loop's states, on each run and as a timeline.
      {
          "ALTER TABLE runs ADD COLUMN send_state TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE runs ADD COLUMN send_state_at REAL NOT NULL DEFAULT 0",
          "ALTER TABLE jobs ADD COLUMN send_state TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE jobs ADD COLUMN send_state_at REAL NOT NULL DEFAULT 0",
          "CREATE INDEX runs_send_state ON runs(send_state, send_state_at)",
          "CREATE TABLE send_events ("
          " id INTEGER PRIMARY KEY,"
          " run_id INTEGER NOT NULL REFERENCES runs(id),"
          " state TEXT NOT NULL,"
          " at REAL NOT NULL,"
          " reason TEXT NOT NULL DEFAULT '')",
          "CREATE INDEX send_events_run ON send_events(run_id, id)",
          "PRAGMA user_version = 2",
      },
      // 2 -> 3: nothing (the search index came later, as 5).
      {
          "PRAGMA user_version = 3",
      },
      // 3 -> 4: the recruiters' replies (history_replies.cpp).
      replies_schema(),
      // 4 -> 5: the full-text index of the search (SEARCH_INDEX_STEP).
      search_index_migration(),
      // 5 -> 6: answers, resume acceptances and follow-ups (history_answers.cpp).
      answers_schema(),
  };
  return steps;
}

std::int64_t schema_version(Conn& c) {
  Stmt v(c, "PRAGMA user_version");
  return v.step() ? v.integer(0) : 0;
}

}  // namespace

// Before anything is changed in it: a database of ours starts empty, one
// with tables but no version is not ours.
void check_ours(Conn& c) {
  std::int64_t tables = 0;
  {
    Stmt t(c, "SELECT COUNT(*) FROM sqlite_schema");
    if (t.step()) tables = t.integer(0);
  }
  const std::int64_t version = schema_version(c);
  if (version < 0) throw SqlError(SQLITE_CORRUPT, "negative schema version");
  if (version == 0 && tables > 0) throw SqlError(SQLITE_FORMAT, "the file holds tables of another program");
}

void migrate(Conn& c) {
  exec(c, "BEGIN IMMEDIATE");
  try {
    const auto& steps = migrations();
    const std::int64_t version = schema_version(c);
    if (version > static_cast<std::int64_t>(steps.size()))
      hlog("数据库的结构版本（" + std::to_string(version) + "）比本程序的（" + std::to_string(SCHEMA_VERSION) +
           "）新，按现有结构使用");
    std::int64_t indexed = 0;
    for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(version, 0)); i < steps.size(); ++i) {
      if (i == SEARCH_INDEX_STEP) {
        // Indexing a long history takes a few seconds, once: the log says why the start waits.
        Stmt n(c, "SELECT COUNT(*) FROM jobs");
        indexed = n.step() ? n.integer(0) : 0;
        if (indexed > 0) hlog("正在为 " + std::to_string(indexed) + " 个职位建立搜索索引（只需一次）");
      }
      for (const char* sql : steps[i]) exec(c, sql);
    }
    exec(c, "COMMIT");
    if (indexed > 0) hlog("搜索索引已建好");
  } catch (...) {
    sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace tarvelo::history::sql
