// The job history's SQLite layer, shared by the units of the store (the
// jobs and runs in history.cpp, the recruiters' replies in
// history_replies.cpp, what the user did with them in history_answers.cpp,
// the schema in history_schema.cpp): one connection with its prepared
// statements, a statement in use, and SQLite's failures. Not for use outside
// the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/history.h"

namespace tarvelo::history::sql {

// A failure of SQLite, with its primary result code.
class SqlError : public Error {
 public:
  SqlError(int code, const std::string& msg) : Error(msg), code(code) {}
  int code;
};

inline bool is_damage(int code) {
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_FORMAT || code == SQLITE_CANTOPEN;
}

// One connection with its prepared statements, kept for its life.
struct Conn {
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts;  // by the address of the constant SQL text
  ~Conn() {
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }
  [[noreturn]] void fail(int rc, const std::string& what) const {
    std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    throw SqlError(rc & 0xFF, msg);
  }
};

// A prepared statement in use; reset (bindings cleared) when it goes.
class Stmt {
 public:
  Stmt(Conn& c, const char* sql) : c_(c) {
    auto it = c.stmts.find(sql);
    if (it == c.stmts.end()) {
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr);
      if (rc != SQLITE_OK) c.fail(rc, "prepare");
      it = c.stmts.emplace(sql, st).first;
    }
    st_ = it->second;
  }
  ~Stmt() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& v) {
    check(sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bind(int i, const char* v) { return bind(i, std::string(v)); }
  Stmt& bind(int i, double v) {
    check(sqlite3_bind_double(st_, i, v));
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& bind(int i, const std::optional<double>& v) {
    check(v ? sqlite3_bind_double(st_, i, *v) : sqlite3_bind_null(st_, i));
    return *this;
  }
  Stmt& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    check(sqlite3_bind_null(st_, i));
    return *this;
  }
  Stmt& bind_null(int i) {
    check(sqlite3_bind_null(st_, i));
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.fail(rc, "step");
  }
  void run() {
    while (step()) {
    }
  }
  std::string text(int col) const {
    const unsigned char* t = sqlite3_column_text(st_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  double real(int col) const { return sqlite3_column_double(st_, col); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  // SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT or SQLITE_BLOB.
  int type(int col) const { return sqlite3_column_type(st_, col); }
  std::optional<double> opt_real(int col) const {
    if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(st_, col);
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) c_.fail(rc, "bind");
  }
  Conn& c_;
  sqlite3_stmt* st_;
};

// One constant statement, run to its end.
inline void exec(Conn& c, const char* sql) { Stmt(c, sql).run(); }

inline std::string query_text(Conn& c, const char* sql) {
  Stmt s(c, sql);
  return s.step() ? s.text(0) : std::string();
}

// A card field as compared: no white space, full-width ASCII made
// half-width, Latin letters in lower case (history_keys.cpp).
std::string folded(const std::string& text);

// SHA-256 of the bytes, in lower-case hex (history_keys.cpp).
std::string digest_hex(const std::string& bytes);

// The schema step that adds the recruiters' replies (history_replies.cpp).
const std::vector<const char*>& replies_schema();
// The schema step that adds what the user did with them (history_answers.cpp).
const std::vector<const char*>& answers_schema();

// Before anything is changed in an opened file: raises SqlError when it is
// not a database of ours (one with tables but no schema version, or a
// negative version) (history_schema.cpp).
void check_ours(Conn& c);

// Brings the schema up to SCHEMA_VERSION in one transaction, rolled back
// when a step fails; a newer schema is used as it is (history_schema.cpp).
void migrate(Conn& c);

}  // namespace tarvelo::history::sql
