// A history database opened by hand, as another program (or an older
// Tarvelo) would: statements run straight on the file, failures reported to
// the running test.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvelo::test {

class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& p);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs the statements (one or more, separated by ';').
  void exec(const std::string& sql);
  // The first column of every row, as text ("NULL" for a null).
  std::vector<std::string> column(const std::string& sql);
  // The first column of the first row; empty when there is none.
  std::string one(const std::string& sql);
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tarvelo::test
