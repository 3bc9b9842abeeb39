// Cost of a search of the job history: one page of the list (its total and
// its first 50 jobs) for five words on a history of 20 000 jobs, beside a
// plain lookup of every job it finds by their keys (the primary key's index), in
// the same run on the same database, with the ratio of the two. For scale, it
// also times the same words by comparing every job's text (a search without
// an index), and a search whose words are one or two characters long.
//
//   bench_history_search [jobs] [iterations]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/history.h"
#include "lib/json_text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvelo::json;
namespace history = tarvelo::history;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* PHRASES[] = {
    "负责后端服务的设计与开发", "熟悉 Go 或 Java", "五年以上工作经验", "熟悉 PostgreSQL 和 MySQL", "了解微服务架构",
    "有高并发系统经验者优先", "良好的沟通能力", "本科及以上学历", "计算机相关专业", "熟悉 Linux 开发环境",
    "参与需求评审和技术方案", "编写单元测试", "熟悉 Redis 和消息队列", "有电商行业经验", "了解 Kubernetes",
    "能独立完成模块开发", "负责数据分析和报表", "熟练使用 SQL", "有团队管理经验", "熟悉前端框架 React",
    "五险一金", "带薪年假", "弹性工作", "年终奖金", "定期体检", "地点：北京市海淀区", "地点：上海市浦东新区",
    "地点：深圳市南山区", "地点：杭州市西湖区", "负责算法模型的训练与优化", "熟悉 Python", "有推荐系统经验",
    "熟悉分布式存储", "负责线上问题排查", "具备英语读写能力", "接受出差", "熟悉 Docker", "维护持续集成流水线",
};
const char* TITLES[] = {"后端工程师", "Go 开发工程师", "Java 高级工程师", "数据分析师", "前端工程师",
                        "算法工程师", "测试开发工程师", "运维工程师", "产品经理", "架构师"};
const char* CITIES[] = {"北京", "上海", "深圳", "杭州", "成都", "广州"};

// A history of `n` jobs, each with one run that has an opener, written in one
// transaction (the store's own writes wait for the disk at every commit).
void fill(const fs::path& file, int n) {
  {
    history::Store store(file);  // the schema
    if (!store.available()) fail("cannot create the history: " + store.problem());
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.string().c_str(), &db) != SQLITE_OK) fail("cannot open the history");
  sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* job = nullptr;
  sqlite3_stmt* run = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO jobs (key, site, title, company, salary, city, url, description, url_key,"
                     " first_seen, last_seen, opener) VALUES (?1, 'boss', ?2, ?3, '20-30K', ?4, ?5, ?6, ?1, ?7, ?7, ?8)",
                     -1, &job, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO runs (job_key, at, kind, opener) VALUES (?1, ?2, 'process_job', ?3)", -1, &run,
                     nullptr);
  std::mt19937 rng(20270103);  // the same history at every run
  for (int i = 0; i < n; ++i) {
    std::string description;
    for (int k = 0; k < 40; ++k) description += std::string(PHRASES[rng() % std::size(PHRASES)]) + "；";
    const std::string key = "boss:job" + std::to_string(i);
    const std::string company = "公司" + std::to_string(rng() % 5000);
    const std::string url = "https://www.zhipin.com/job_detail/job" + std::to_string(i) + ".html";
    const std::string opener = "您好，我对贵公司的" + std::string(TITLES[i % std::size(TITLES)]) + "很感兴趣。";
    const double at = 1.8e9 + i;
    sqlite3_bind_text(job, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 2, TITLES[rng() % std::size(TITLES)], -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 3, company.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 4, CITIES[rng() % std::size(CITIES)], -1, SQLITE_STATIC);
    sqlite3_bind_text(job, 5, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(job, 6, description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(job, 7, at);
    sqlite3_bind_text(job, 8, opener.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(job) != SQLITE_DONE) fail(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(job);
    sqlite3_bind_text(run, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(run, 2, at);
    sqlite3_bind_text(run, 3, opener.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(run) != SQLITE_DONE) fail(std::string("insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(run);
  }
  sqlite3_finalize(job);
  sqlite3_finalize(run);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("commit failed");
  sqlite3_close(db);
}

// Runs `sql` with ?1 bound to `text` to its end; the rows it gave.
int run_sql(sqlite3* db, const char* sql, const std::string& text) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(std::string("prepare: ") + sqlite3_errmsg(db));
  sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++rows;
  sqlite3_finalize(st);
  return rows;
}

// The same columns as the list's, for the jobs whose keys ?1 (a JSON list)
// names, through the primary key.
const char* const BY_KEYS =
    "SELECT j.key, j.site, j.title, j.company, j.salary, j.city, j.url, j.description, j.url_key, j.fields_key,"
    " j.text_key, j.first_seen, j.last_seen, j.decision, j.reason, j.decided_at, j.score, j.opener, j.send_state,"
    " j.send_state_at, (SELECT COUNT(*) FROM runs r WHERE r.job_key = j.key)"
    " FROM jobs j WHERE j.key IN (SELECT value FROM json_each(?1)) ORDER BY j.last_seen DESC";

// Every word of ?1 (a JSON list) in each job's text, row by row, as a
// history without an index must search.
const char* const SCAN =
    "SELECT j.key FROM jobs j WHERE NOT EXISTS (SELECT 1 FROM json_each(?1) w WHERE instr(lower(j.title || char(10)"
    " || j.company || char(10) || j.salary || char(10) || j.city || char(10) || j.url || char(10) || j.description"
    " || char(10) || j.opener || char(10) || j.reason || char(10) || j.key), w.value) = 0)";

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 21;
  if (jobs < 1 || iterations < 1) fail("usage: bench_history_search [jobs] [iterations]");
  const fs::path dir = fs::temp_directory_path() / ("tarvelo-bench-history-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "history.db";

  auto t0 = Clock::now();
  fill(file, jobs);
  std::printf("history of %d jobs written in %.0f ms (%.1f MB)\n", jobs, ms_since(t0),
              static_cast<double>(fs::file_size(file)) / 1e6);

  {
    // The same history as a database of the schema before the index: the
    // index is built when it is opened, once.
    const fs::path older = dir / "older.db";
    fs::copy_file(file, older);
    sqlite3* raw = nullptr;
    sqlite3_open(older.string().c_str(), &raw);
    sqlite3_exec(raw,
                 "DROP TRIGGER jobs_search_insert; DROP TRIGGER jobs_search_update; DROP TRIGGER jobs_search_delete;"
                 " DROP TRIGGER runs_search_insert; DROP TRIGGER runs_search_update; DROP TRIGGER runs_search_delete;"
                 " DROP TABLE jobs_search_terms; DROP TABLE jobs_search; PRAGMA user_version = 4; VACUUM",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    t0 = Clock::now();
    history::Store upgraded(older);
    if (!upgraded.available()) fail("the older history did not open: " + upgraded.problem());
    std::printf("index built for an older history of %d jobs:       %.0f ms (once, when it is opened)\n", jobs,
                ms_since(t0));
  }

  history::Store store(file);
  const std::string words = "工程师 五年以上工作经验 PostgreSQL 微服务架构 北京市海淀区";
  const std::string short_words = "北京 Go 五险 年假 经验";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);

  history::Query q;
  q.text = words;
  history::Query every = q;
  every.limit = -1;
  json keys = json::array();
  for (const auto& j : store.list(every).jobs) keys.push_back(j.key);
  if (keys.empty()) fail("the search found nothing");
  const std::string key_list = tarvelo::json_text::dumps(keys);
  history::Page page;

  std::vector<double> search_ms, lookup_ms, scan_ms, short_ms;
  int scanned = 0;
  json word_list = json::array();
  for (const char* w : {"工程师", "五年以上工作经验", "postgresql", "微服务架构", "北京市海淀区"}) word_list.push_back(w);
  history::Query sq;
  sq.text = short_words;
  std::int64_t short_total = 0;
  history::Query one;
  one.text = "北京";
  std::vector<double> one_ms;
  std::int64_t one_total = 0;
  for (int i = 0; i < iterations; ++i) {
    t0 = Clock::now();
    page = store.list(q);
    search_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    if (run_sql(db, BY_KEYS, key_list) != static_cast<int>(keys.size())) fail("the lookup found other jobs");
    lookup_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    short_total = store.list(sq).total;
    short_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    one_total = store.list(one).total;
    one_ms.push_back(ms_since(t0));
    if (i < 3) {  // slow: a few are enough
      t0 = Clock::now();
      scanned = run_sql(db, SCAN, tarvelo::json_text::dumps(word_list));
      scan_ms.push_back(ms_since(t0));
    }
  }
  if (scanned != page.total) fail("the index and the row-by-row search disagree");
  sqlite3_close(db);

  const double search = median(search_ms), lookup = median(lookup_ms);
  std::printf("search of 5 words (%lld jobs match, first %zu listed): %.2f ms (median of %d; goal <= 50 ms)\n",
              static_cast<long long>(page.total), page.jobs.size(), search, iterations);
  std::printf("plain lookup of the same %zu jobs by key:          %.2f ms\n", keys.size(), lookup);
  std::printf("ratio search / lookup:                               %.1f\n", search / lookup);
  std::printf("the same words compared row by row (no index):       %.1f ms (%.0f times the search)\n",
              median(scan_ms), median(scan_ms) / search);
  std::printf("search of 5 words of 1-2 characters (%lld match):     %.1f ms\n", static_cast<long long>(short_total),
              median(short_ms));
  std::printf("search of one word of 2 characters (%lld match):      %.1f ms\n", static_cast<long long>(one_total),
              median(one_ms));

  // What keeping the index costs a write: one run more, and deleting one job
  // (the index is merged then, so that the job's words leave the file).
  tarvelo::history::JobInfo info;
  info.url = "https://www.zhipin.com/job_detail/job7.html";
  tarvelo::history::NewRun run;
  run.kind = "process_job";
  run.opener = "您好，再来一次的开场白";
  t0 = Clock::now();
  store.record_run(info, run);
  std::printf("recording one run with an opener:                   %.1f ms\n", ms_since(t0));
  t0 = Clock::now();
  store.remove_job("boss:job7");
  std::printf("deleting one job (the index merged):                %.1f ms\n", ms_since(t0));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
