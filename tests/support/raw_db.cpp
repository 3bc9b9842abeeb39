/*
 * Runs SQL on a SQLite file through one connection, held from constructor to destructor. Errors
 * become non-fatal gtest failures, so the test goes on and a failed query simply yields no rows.
 * one() is column() cut down to its first entry.
 */
#include "tests/support/raw_db.h"

#include <gtest/gtest.h>

namespace tarvelo::test {

RawDb::RawDb(const std::filesystem::path& p) {
  if (sqlite3_open(p.string().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql.substr(0, 200) << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
}

std::vector<std::string> RawDb::column(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  // Compiles only the first statement of sql; use exec for several.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    // Copied at once, because SQLite may free the text on the next step.
    out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
  }
  sqlite3_finalize(st);
  return out;
}

std::string RawDb::one(const std::string& sql) {
  auto c = column(sql);
  return c.empty() ? "" : c[0];
}

}  // namespace tarvelo::test
